// Frames of the main window while a long reply streams into a long thread,
// measured inside the real web view: the desktop program signs in against
// the fake service, opens a thread of 400 messages, sends, and the fake
// assistant host streams 2,000 chunks. The page records every animation
// frame: the interval between frames and the work of each frame (from the
// frame's first callback to the task that runs after its rendering, so the
// chunks applied, the render and the layout). Needs an X server and a
// session bus:
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24"
//     build-release/bench/bench_ui_stream_frames
// (one command line).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/app_harness.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/routes_auth.h"
#include "support/routes_chat.h"

namespace {

using namespace tallowmere;
using namespace tallowmere::test;
using namespace std::chrono_literals;

constexpr int k_history = 400;
constexpr int k_chunks = 2000;

// Screenshots of the run, to look at: <build>/ui_screenshots/<name>.png.
void shot(AppHarness& app, const std::string& name) {
  const auto folder = std::filesystem::path(TALLOWMERE_BINARY_DIR) / "ui_screenshots";
  std::filesystem::create_directories(folder);
  app.request({{"op", "screenshot"}, {"window", "main"}, {"path", (folder / (name + ".png")).string()}});
}

// Installed in the page before the send: every frame's interval and work.
constexpr const char* k_recorder = R"JS(
  const rec = window.__frames = { intervals: [], work: [], chunks: [], moved: [], final: -1, running: true };
  let chunks = 0;
  performance.clearMeasures('stream-frame');
  window.__TALLOWMERE__.listen("tallowmere://chat-stream-chunk", () => { chunks++; });
  let last = 0;
  const channel = new MessageChannel();
  let started = 0;
  const list = document.querySelector('.messages');
  let scrolled = list.scrollTop;
  // After the frame's rendering, when reading the scroll offset costs no
  // layout: whether this frame moved the view.
  channel.port1.onmessage = () => {
    rec.work.push(performance.now() - started);
    rec.moved.push(list.scrollTop !== scrolled);
    scrolled = list.scrollTop;
  };
  let wasFinal = false;
  const before = document.querySelector('.messages-flow > .msg:last-child')?.dataset.id;
  const tick = (t) => {
    if (last) { rec.intervals.push(t - last); rec.chunks.push(chunks); }
    // The frame that draws the reply's end: the first to start with it final.
    const reply = document.querySelector('.messages-flow > .msg:last-child.assistant');
    const isFinal = !!reply && reply.dataset.id !== before && reply.dataset.state === 'final';
    if (isFinal && !wasFinal && rec.final < 0) rec.final = rec.work.length;
    wasFinal = isFinal;
    chunks = 0;
    last = t;
    started = performance.now();
    channel.port2.postMessage(0);
    if (rec.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return null;
)JS";

// The work of each timed frame of the bare scroll floor (webkit_scroll_floor)
// at `geometry` ([window width, height, list width, height]); empty if it
// did not report.
std::vector<double> bare_scroll_frames(AppHarness& app, const json::Json& geometry) {
  if (!geometry.is_array() || geometry.size() != 4) return {};
  std::vector<std::string> argv{TALLOWMERE_WEBKIT_SCROLL_FLOOR};
  for (const auto& v : geometry) argv.push_back(std::to_string(v.get<int>()));
  const auto log = app.dir().path() / "scroll-floor.log";
  Spawned bare(argv, app.environment(), log);
  if (bare.wait(60s) != 0) return {};
  std::ifstream in(log);
  std::string word;
  while (in >> word && word != "frames") {
  }
  std::vector<double> work;
  for (double w; in >> w;) work.push_back(w);
  return work;
}

void BM_StreamTwoThousandChunksIntoALongThread(benchmark::State& state) {
  if (auto why = display_unavailable()) {
    state.SkipWithError(("needs a display: " + *why).c_str());
    return;
  }
  FakeService svc;
  if (!svc.start({.tls = true})) {
    state.SkipWithError("fake service did not start");
    return;
  }
  OpenIdProvider::install(svc, {.client_id = std::string(backend::k_dev_client_id)});
  FakeChatApi api;
  FakeAssistantHost host;
  api.install(svc);
  host.install(svc, svc);
  api.put_session({{"id", "long-thread"}, {"title_plaintext", "A long thread"}, {"created_at", "2026-01-01T00:00:00Z"},
                   {"updated_at", "2026-01-02T00:00:00Z"}});
  for (int i = 0; i < k_history; ++i) {
    const bool mine = i % 2 == 0;
    api.put_message({{"id", "m" + std::to_string(i)}, {"session_id", "long-thread"}, {"role", mine ? "user" : "assistant"},
                     {"body_plaintext", mine ? "A question about item " + std::to_string(i)
                                   : "An answer with **Markdown**, a list:\n\n- one\n- two\n\nand `code` for item " +
                                         std::to_string(i)},
                     {"status", "sent"}, {"created_at", fmt::format("2026-01-01T{:02}:{:02}:00Z", i / 60, i % 60)}});
  }
  // One server-sent event per chunk, `pace` apart (0: the whole reply at once).
  const auto pace = std::chrono::milliseconds(state.range(0));
  std::vector<Chunk> chunks;
  for (int i = 0; i < k_chunks; ++i) {
    const json::Json delta = {{"choices", {{{"delta", {{"content", i % 40 == 39 ? "word.\n\n" : "word "}}}}}}};
    chunks.push_back({"data: " + json::dump(delta) + "\n\n", pace});
  }
  chunks.push_back({"data: [DONE]\n\n", pace});
  svc.enqueue("POST", "/v1/chat/completions", Reply::stream(std::move(chunks)));

  AppHarness app;
  const auto endpoints = app.dir().path() / "endpoints.json";
  (void)write_endpoints_file(endpoints_for(svc), endpoints);
  app.record_browser();
  app.add_environment("TALLOWMERE_TEST_ENDPOINTS=" + endpoints.string());
  app.start();

  app.eval("main", "document.querySelector('[data-testid=sign-in]').click(); return null;");
  if (!app.wait_until([&] { return !app.first_opened_url().empty(); })) {
    state.SkipWithError("the browser was not opened");
    return;
  }
  auto callback = follow_sign_in(svc, app.first_opened_url());
  if (!callback || app.launch_again({*callback}) != 0) {
    state.SkipWithError("sign-in failed");
    return;
  }
  const bool listed = app.wait_until(
      [&] { return app.eval("main", "return !!document.querySelector('[data-thread-id=long-thread] .thread-open');") == true; },
      30s);
  if (!listed) {
    state.SkipWithError("the thread was not listed");
    return;
  }
  app.eval("main", "document.querySelector('[data-thread-id=long-thread] .thread-open').click(); return null;");
  const bool loaded = app.wait_until(
      [&] { return app.eval("main", "return document.querySelectorAll('.msg').length;") == k_history; }, 30s);
  if (!loaded) {
    const auto shown = app.eval("main", "return document.querySelector('.messages') ? document.querySelector('.messages').innerText.slice(0, 400) + ' / ' + document.querySelectorAll('.msg').length : 'no list';");
    state.SkipWithError(("the thread's messages were not shown: " + json::dump(shown)).c_str());
    return;
  }

  // Extra style for A/B runs of a layout or paint change without a rebuild.
  if (const char* css = std::getenv("TALLOWMERE_FRAME_CSS"); css && *css) {
    app.eval("main", "const s = document.createElement('style'); s.textContent = " + json::dump(json::Json(std::string(css))) +
                         "; document.head.append(s); return null;");
  }

  // A script run in the page at the same point, for A/B runs of a change in
  // the page's behaviour without a rebuild.
  if (const char* js = std::getenv("TALLOWMERE_FRAME_SCRIPT"); js && *js) {
    app.eval("main", std::string(js) + "\n; return null;");
  }

  // The processor time of the program and its web processes while the page
  // only scrolls and while the reply streams: unlike the frame times, it
  // does not grow with the load of a shared machine.
  double cpu_scroll = 0;
  double cpu_stream = 0;
  for (auto _ : state) {
    app.eval("main", k_recorder);
    // A second of the page at rest first: what a frame costs with nothing to do.
    app.wait_until([&] { return app.eval("main", "return window.__frames.intervals.length >= 60;") == true; }, 10s);
    app.eval("main", "window.__frames.idle = window.__frames.intervals.length; return null;");
    // The floor of this web view on this machine: frames that only scroll
    // the thread (a repaint of the view, no script, no layout change).
    app.eval("main", R"JS(
      const list = document.querySelector('.messages'); let n = 0;
      const step = () => { list.scrollTop -= 20; if (++n < 60) requestAnimationFrame(step); else window.__scrolled = window.__frames.intervals.length; };
      requestAnimationFrame(step); return null;)JS");
    const double cpu_before_scroll = bench::tree_cpu_ms(app.process().pid());
    std::map<pid_t, double> each_before;
    for (pid_t pid : bench::process_tree(app.process().pid())) each_before[pid] = bench::cpu_ms(pid);
    app.wait_until([&] { return app.eval("main", "return !!window.__scrolled;") == true; }, 20s);
    cpu_scroll = bench::tree_cpu_ms(app.process().pid()) - cpu_before_scroll;
    if (std::getenv("TALLOWMERE_FRAME_TRACE")) {
      for (auto [pid, before] : each_before) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::fprintf(stderr, "scrolling: %s (%d) %.0f ms of processor time\n", name.c_str(), pid, bench::cpu_ms(pid) - before);
      }
    }
    // Back to the end and a message typed, and the frames that draws let
    // pass: the figures count from the send.
    app.eval("main",
             "const l = document.querySelector('.messages'); l.scrollTop = l.scrollHeight;"
             "const box = document.querySelector('[data-testid=composer]'); box.focus(); box.value = 'Go on';"
             "box.dispatchEvent(new Event('input', {bubbles: true}));"
             "window.__typed = window.__frames.intervals.length; return null;");
    app.wait_until([&] { return app.eval("main", "return window.__frames.intervals.length >= window.__typed + 10;") == true; }, 10s);
    const double cpu_before_send = bench::tree_cpu_ms(app.process().pid());
    app.eval("main",
             "window.__sent = window.__frames.intervals.length;"
             "const box = document.querySelector('[data-testid=composer]');"
             "box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));"
             "return null;");
    const bool done = app.wait_until(
        [&] {
          return app.eval("main", "const all = document.querySelectorAll('.msg'); const m = all[all.length - 1];"
                                  "return all.length === " + std::to_string(k_history + 2) +
                                      " && m.classList.contains('assistant') && m.dataset.state === 'final';") == true;
        },
        120s);
    cpu_stream = bench::tree_cpu_ms(app.process().pid()) - cpu_before_send;
    // The frames after the end count too: whatever the end of a reply sets
    // off (its room given back, the thread list, the service's copy) is
    // drawn there.
    if (done) {
      app.wait_until(
          [&] {
            return app.eval("main", "const r = window.__frames; return r.final >= 0 && r.work.length >= r.final + 60;") == true;
          },
          10s);
    }
    if (!done) {
      shot(app, "stream-unfinished");
      const auto last = app.eval("main", "const m = [...document.querySelectorAll('.msg')].slice(-2).map((x) => x.dataset.state + ': ' + x.innerText.slice(0, 300)); return m.join(' | ') + ' / ' + document.body.innerText.slice(0, 300);");
      const std::string log = app.output();
      std::fprintf(stderr, "program output (end):\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
      state.SkipWithError(("the reply did not finish: " + json::dump(last)).c_str());
      return;
    }
  }
  shot(app, "streamed-reply");
  auto figures = app.eval("main", R"JS(
    const all = window.__frames; all.running = false;
    const idleWork = all.work.slice(0, all.idle), idleIntervals = all.intervals.slice(0, all.idle);
    const scrollWork = all.work.slice(all.idle, window.__scrolled), scrollIntervals = all.intervals.slice(all.idle, window.__scrolled);
    const from = window.__sent;
    const rec = { intervals: all.intervals.slice(from), work: all.work.slice(from), chunks: all.chunks.slice(from), moved: all.moved.slice(from) };
    // The reply's last frame, the frames that moved the view, and the rest.
    const finalAt = all.final - from;
    const finalWork = finalAt >= 0 ? rec.work[finalAt] ?? 0 : 0;
    const movingWork = rec.work.filter((w, i) => rec.moved[i] && i !== finalAt);
    const stillWork = rec.work.filter((w, i) => !rec.moved[i] && i !== finalAt);
    const max = (a) => a.reduce((m, x) => Math.max(m, x), 0);
    const sorted = (a) => [...a].sort((x, y) => x - y);
    const p = (a, q) => { const s = sorted(a); return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : 0; };
    const script = performance.getEntriesByName('stream-frame').map((e) => e.duration);
    const words = [...document.querySelectorAll('.msg.assistant')].pop().textContent.split(/\s+/).filter(Boolean).length;
    const first = rec.chunks.findIndex((c) => c > 0), last = rec.chunks.length - 1 - [...rec.chunks].reverse().findIndex((c) => c > 0);
    return { frames: rec.intervals.length, scrollFrames: scrollIntervals.length, streamFrames: first < 0 ? 0 : last - first + 1, maxInterval: max(rec.intervals), p99Interval: p(rec.intervals, 0.99),
             maxWork: max(rec.work), p99Work: p(rec.work, 0.99), over16: rec.work.filter((w) => w >= 16).length,
             scriptFrames: script.length, maxScript: max(script), p99Script: p(script, 0.99),
             scrollMedianInterval: p(scrollIntervals, 0.5), scrollMedianWork: p(scrollWork, 0.5),
             scrollP90Work: p(scrollWork, 0.9), scrollMaxWork: max(scrollWork),
             finalWork,
             movingFrames: movingWork.length, movingMedianWork: p(movingWork, 0.5), movingMaxWork: max(movingWork),
             movingOver16: movingWork.filter((w) => w >= 16).length,
             stillMaxWork: max(stillWork), stillOver16: stillWork.filter((w) => w >= 16).length,
             medianInterval: p(rec.intervals, 0.5), medianWork: p(rec.work, 0.5),
             idleMaxWork: max(idleWork), idleMaxInterval: max(idleIntervals), idleMedianWork: p(idleWork, 0.5),
             words, trace: rec.intervals.map((x, i) => `${x.toFixed(1)}/${(rec.work[i] ?? 0).toFixed(1)}/${rec.chunks[i]}${rec.moved[i] ? "/moved" : ""}${i === finalAt ? "/final" : ""}`).join(" ") };
  )JS");
  state.counters["frames"] = figures.value("frames", 0.0);
  state.counters["max_frame_work_ms"] = figures.value("maxWork", 0.0);
  state.counters["p99_frame_work_ms"] = figures.value("p99Work", 0.0);
  state.counters["frames_work_over_16ms"] = figures.value("over16", 0.0);
  state.counters["max_frame_interval_ms"] = figures.value("maxInterval", 0.0);
  state.counters["p99_frame_interval_ms"] = figures.value("p99Interval", 0.0);
  state.counters["reply_words"] = figures.value("words", 0.0);
  state.counters["script_frames"] = figures.value("scriptFrames", 0.0);
  state.counters["max_frame_script_ms"] = figures.value("maxScript", 0.0);
  state.counters["p99_frame_script_ms"] = figures.value("p99Script", 0.0);
  state.counters["scroll_only_median_interval_ms"] = figures.value("scrollMedianInterval", 0.0);
  state.counters["scroll_only_median_work_ms"] = figures.value("scrollMedianWork", 0.0);
  state.counters["scroll_only_p90_work_ms"] = figures.value("scrollP90Work", 0.0);
  state.counters["scroll_only_max_work_ms"] = figures.value("scrollMaxWork", 0.0);
  // The frame that draws the reply's end, and the frames that move the view
  // (the list scrolled) against those that do not.
  state.counters["final_frame_work_ms"] = figures.value("finalWork", 0.0);
  state.counters["moving_frames"] = figures.value("movingFrames", 0.0);
  state.counters["moving_median_work_ms"] = figures.value("movingMedianWork", 0.0);
  state.counters["moving_max_work_ms"] = figures.value("movingMaxWork", 0.0);
  state.counters["moving_frames_over_16ms"] = figures.value("movingOver16", 0.0);
  state.counters["still_max_work_ms"] = figures.value("stillMaxWork", 0.0);
  state.counters["still_frames_over_16ms"] = figures.value("stillOver16", 0.0);
  state.counters["median_frame_interval_ms"] = figures.value("medianInterval", 0.0);
  state.counters["median_frame_work_ms"] = figures.value("medianWork", 0.0);
  state.counters["idle_max_frame_work_ms"] = figures.value("idleMaxWork", 0.0);
  state.counters["idle_max_frame_interval_ms"] = figures.value("idleMaxInterval", 0.0);
  state.counters["idle_median_frame_work_ms"] = figures.value("idleMedianWork", 0.0);
  // Over the frames from the first chunk to the last; the reply's set-up
  // before its first chunk counts too, so this is an upper bound.
  const double frames = figures.value("streamFrames", 0.0);
  const double scroll_frames = figures.value("scrollFrames", 0.0);
  state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu_stream / frames : 0;
  state.counters["scroll_only_cpu_ms_per_frame"] = scroll_frames > 0 ? cpu_scroll / scroll_frames : 0;
  state.counters["cpu_ms_streaming"] = cpu_stream;
  // The bare WebKitGTK view scrolling plain text in a box of the list's
  // size, in a window of the main window's size, right after the stream on
  // the same display: the least a frame that moves the view can cost here.
  const auto geometry = app.eval("main", "const r = document.querySelector('.messages').getBoundingClientRect();"
                                         "return [innerWidth, innerHeight, Math.round(r.width), Math.round(r.height)];");
  if (const auto bare = bare_scroll_frames(app, geometry); !bare.empty()) {
    state.counters["bare_scroll_median_work_ms"] = bench::quantile(bare, 0.5);
    state.counters["bare_scroll_p90_work_ms"] = bench::quantile(bare, 0.9);
    state.counters["bare_scroll_max_work_ms"] = bench::quantile(bare, 1.0);
    state.counters["bare_scroll_frames_over_16ms"] =
        static_cast<double>(std::count_if(bare.begin(), bare.end(), [](double w) { return w >= 16; }));
    state.counters["bare_scroll_frames"] = static_cast<double>(bare.size());
  }
  if (std::getenv("TALLOWMERE_FRAME_TRACE")) {
    std::fprintf(stderr, "frames (interval/work/chunks): %s\n", figures.value("trace", "").c_str());
    // What a TALLOWMERE_FRAME_SCRIPT left to report.
    std::fprintf(stderr, "notes: %s\n", json::dump(app.eval("main", "return window.__frameNotes ?? null;")).c_str());
  }
  app.process().signal(SIGTERM);
  app.process().wait(20s);
}
// Arg: milliseconds between chunks (2: 500 chunks a second, faster than a
// model writes; 0: the whole reply in one burst).
BENCHMARK(BM_StreamTwoThousandChunksIntoALongThread)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
