// A whole voice turn through the headless program, from the key release to
// the final transcript, and a whole dictation, from the dictation key's
// release to the cleaned text in the focused field, each against bare
// whisper.cpp on the same audio and model.
//
// The program runs as the tests drive it (`tallowmere --headless`, JSON
// lines, the simulated microphone playing a spoken WAV file) with a model of
// base.en's dimensions made by tools/gen_whisper_model.py and the Silero
// model. A turn: the microphone is set, the composer button starts the turn,
// the whole utterance and a short pause are played, and the button is
// pressed again; the time runs from that line's write to the turn's end
// event, which follows the final transcription and its hand-off attempt.
// The baseline, in this process: whisper_full_with_state with the same
// parameters and thread count on the same 16 kHz samples and the same model
// file, on one decoding state made before the run (the least the library
// needs per call). Both run in every iteration, their order swapped each
// time, so that a load that changes on the shared machine falls on both.
// Target: ours ≤ 1.05× the bare call.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/audio.h"
#include "platform/audio_wav.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_dictation.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

using namespace tallowmere;
using json::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr const char* k_canned = "A realistic workload for the whole turn.";
constexpr const char* k_sentence = "Please remind me to call the garage about the car tomorrow morning at nine.";

struct Files {
  test::TempDir dir;
  std::optional<std::filesystem::path> model;
  std::optional<std::filesystem::path> speech;
  std::vector<float> samples;  // the speech at 16 kHz mono, as the engine reads it
  std::size_t packets = 0;     // 10 ms microphone packets the speech lasts

  Files() {
    model = test::generate_whisper_model(dir / "ggml-base.en.bin", {{0.0, 1.5, k_canned}}, "base.en");
    speech = test::speak_to_wav(dir / "speech.wav", k_sentence, 16000, 1);
    if (!speech) return;
    auto audio = platform::read_wav(*speech);
    if (!audio) return;
    samples = platform::resample_to_16k(platform::mix_to_mono(audio->samples, audio->info.channels),
                                        audio->info.sample_rate);
    packets = samples.size() / 160;
  }
  bool ok() const { return model && speech && !samples.empty(); }
};

Files& files() {
  static Files f;
  return f;
}

// The bare library on the bench's side.
class Bare {
 public:
  explicit Bare(const std::filesystem::path& model) {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = false;
    context_ = whisper_init_from_file_with_params_no_state(model.c_str(), params);
    if (context_ != nullptr) state_ = whisper_init_state(context_);
  }
  ~Bare() {
    if (state_ != nullptr) whisper_free_state(state_);
    if (context_ != nullptr) whisper_free(context_);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;
  bool ok() const { return state_ != nullptr; }

  // One call on the state made once: the least the library needs per call.
  std::string transcribe(const std::vector<float>& samples, int threads) {
    whisper_state* state = state_;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = threads;
    params.translate = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = "en";
    std::string text;
    if (whisper_full_with_state(context_, state, params, samples.data(), static_cast<int>(samples.size())) == 0) {
      for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
        text += whisper_full_get_segment_text_from_state(state, i);
      }
    }
    return text;
  }

 private:
  whisper_context* context_ = nullptr;
  whisper_state* state_ = nullptr;
};

bool is_event(const OrderedJson& line, std::string_view name) {
  return line.contains("event") && line["event"] == name;
}

// One headless program for a thread count, with the models installed before
// it starts.
class Program {
 public:
  explicit Program(int threads, std::vector<std::string> args = {})
      : session_(std::move(args),
                 {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"},
                  {"TALLOWMERE_WHISPER_THREADS", std::to_string(threads)},
                  {"TALLOWMERE_LOG", "warn"}},
                 std::nullopt, [](const std::filesystem::path& data) {
                   const auto folder = data / "ai.tallowmere.app";
                   std::filesystem::create_directories(folder);
                   std::filesystem::copy_file(*files().model, folder / "ggml-base.en.bin");
                   std::filesystem::copy_file(test::silero_model_path(), folder / "silero_vad.onnx");
                 }) {}

  // One turn; the seconds from the release to the turn's end, or nothing
  // when the turn did not end with the final transcript.
  std::optional<double> turn() {
    OrderedJson microphone = OrderedJson::object();
    microphone["sim"] = "microphone";
    microphone["wav"] = files().speech->string();
    session_.send_json(microphone);
    if (session_.call("toggle_hero_turn")["ok"] != true) return std::nullopt;
    // The whole utterance, then 300 ms of the silence that follows it.
    std::size_t levels = 0;
    while (levels < files().packets + 30) {
      auto line = session_.next();
      if (line.is_null()) return std::nullopt;
      if (is_event(line, "tallowmere://transcript-partial") && line["payload"].contains("level")) ++levels;
    }
    const auto released = Clock::now();
    session_.call_async("release", "toggle_hero_turn");
    std::optional<double> seconds;
    bool final_seen = false;
    for (;;) {
      auto line = session_.next();
      if (line.is_null()) return std::nullopt;
      if (is_event(line, "tallowmere://hud-state") && line["payload"]["tag"] == "processing" &&
          line["payload"].value("transcript", "") == k_canned) {
        final_seen = true;
      }
      if (is_event(line, "tallowmere://turn-ended")) {
        if (final_seen && line["payload"]["outcome"] == "completed") {
          seconds = std::chrono::duration<double>(Clock::now() - released).count();
        }
      }
      if (line.contains("id") && line["id"] == "release") break;
    }
    return seconds;
  }

  // One dictation as the HUD page runs it: the dictation key held while the
  // utterance plays, then on its release the transcript, the clean-up and
  // the insertion. The seconds from the key's release to the text reaching
  // the field, and those the clean-up command took among them; nothing when
  // the cleaned canned text did not reach the field.
  struct Dictation {
    double seconds = 0;
    double cleanup = 0;
  };
  std::optional<Dictation> dictation() {
    OrderedJson microphone = OrderedJson::object();
    microphone["sim"] = "microphone";
    microphone["wav"] = files().speech->string();
    session_.send_json(microphone);
    session_.send(R"({"sim":"focus","app":"gedit","field":"editable","value":"Note: "})");
    session_.send(R"({"sim":"key","vk":92,"down":true})");
    if (!wait_for_hotkey("press")) return failed("no press announced");
    if (const auto started = session_.call("start_dictation"); !started.contains("ok")) {
      return failed("start_dictation: " + json::dump(started));
    }
    std::size_t levels = 0;
    while (levels < files().packets + 30) {
      auto line = session_.next();
      if (line.is_null()) return failed("the output ended");
      if (is_event(line, "tallowmere://transcript-partial") && line["payload"].contains("level")) ++levels;
    }
    const auto released = Clock::now();
    session_.send(R"({"sim":"key","vk":92,"down":false})");
    if (!wait_for_hotkey("release")) return failed("no release announced");
    const OrderedJson stop = session_.call("stop_dictation");
    if (!stop.contains("ok") || stop["ok"].value("text", "") != k_canned) return failed("stop_dictation: " + json::dump(stop));
    const auto cleanup_start = Clock::now();
    const OrderedJson cleaned = session_.call("clean_dictation", OrderedJson{{"transcript", stop["ok"]["text"]}});
    const double cleanup = std::chrono::duration<double>(Clock::now() - cleanup_start).count();
    if (!cleaned.contains("ok") || cleaned["ok"].value("text", "") != k_canned) {
      return failed("clean_dictation: " + json::dump(cleaned));
    }
    if (session_.call("focused_field").value("ok", "") != "editable") return failed("the field is not editable");
    session_.call_async("insert", "insert_text", OrderedJson{{"text", cleaned["ok"]["text"]}});
    std::optional<Dictation> out;
    for (;;) {
      auto line = session_.next();
      if (line.is_null()) return failed("the output ended");
      if (line.value("sim", "") == "insert" && line.value("text", "") == k_canned) {
        out = Dictation{std::chrono::duration<double>(Clock::now() - released).count(), cleanup};
      }
      if (line.contains("id") && line["id"] == "insert") break;
    }
    return out ? out : failed("no insertion of the cleaned text");
  }
  // Why the last dictation did not complete.
  const std::string& failure() const { return failure_; }

  test::HeadlessSession& session() { return session_; }

 private:
  bool wait_for_hotkey(std::string_view phase) {
    for (;;) {
      auto line = session_.next();
      if (line.is_null()) return false;
      if (is_event(line, "tallowmere://hotkey") && line["payload"]["phase"] == phase) return true;
    }
  }

  std::nullopt_t failed(std::string why) {
    failure_ = std::move(why);
    return std::nullopt;
  }

  test::HeadlessSession session_;
  std::string failure_;
};

void BM_PairedVoiceTurn(benchmark::State& state) {
  auto& f = files();
  if (!f.ok()) return state.SkipWithError("model or speech generation failed");
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const int threads = static_cast<int>(state.range(0));
  Bare bare(*f.model);
  if (!bare.ok()) return state.SkipWithError("bare model load failed");
  Program program(threads);
  // Turns first until one completes: the program's start-up warm-up (which
  // on a loaded machine can push the first final transcription past its
  // time limit) and the bench's own first call are not what is measured.
  bool warm = false;
  for (int i = 0; i < 3 && !warm; ++i) warm = program.turn().has_value();
  if (!warm) return state.SkipWithError("no turn completed");
  if (bare.transcribe(f.samples, threads).find(k_canned) == std::string::npos) {
    return state.SkipWithError("the bare call did not give the canned text");
  }
  double ours_sum = 0, bare_sum = 0;
  std::vector<double> ratios;
  bool ours_first = false;
  for (auto _ : state) {
    std::optional<double> ours;
    double base = 0;
    auto run_bare = [&] {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(bare.transcribe(f.samples, threads));
      base = std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (ours_first) ours = program.turn();
    run_bare();
    if (!ours_first) ours = program.turn();
    ours_first = !ours_first;
    if (!ours) return state.SkipWithError("a turn did not end with the final transcript");
    ours_sum += *ours;
    bare_sum += base;
    ratios.push_back(*ours / base);
    state.SetIterationTime(*ours);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
  state.counters["ours_s"] = ours_sum / n;
  state.counters["bare_s"] = bare_sum / n;
  state.counters["ratio"] = ours_sum / bare_sum;
  state.counters["ratio_median"] = bench::median(ratios);
  state.counters["ratio_max"] = ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end());
}

BENCHMARK(BM_PairedVoiceTurn)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// A dictation from the key's release to the cleaned text reaching the
// focused field, signed in against the fake service (whose clean-up on
// 127.0.0.1 capitalises and ends a sentence, so it hands the canned text
// back as it is), against the bare call on
// the same audio. `ratio` compares the release-to-field time with the bare
// transcription plus the clean-up command's own round trip, which is the
// service's time, not the program's; `cleanup_s` is that round trip.
void BM_PairedDictation(benchmark::State& state) {
  auto& f = files();
  if (!f.ok()) return state.SkipWithError("model or speech generation failed");
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  const int threads = static_cast<int>(state.range(0));
  Bare bare(*f.model);
  if (!bare.ok()) return state.SkipWithError("bare model load failed");
  test::FakeService svc;
  if (!svc.start({.tls = true})) return state.SkipWithError("the fake service did not start");
  test::OpenIdProvider::install(svc);
  test::install_dictation_routes(svc);
  test::TempDir dir;
  if (!test::write_endpoints_file(test::endpoints_for(svc), dir / "endpoints.json")) {
    return state.SkipWithError("endpoints file");
  }
  Program program(threads, {"--endpoints", (dir / "endpoints.json").string()});
  if (!test::sign_in_through_driver(program.session(), svc)) return state.SkipWithError("sign-in failed");
  bool warm = false;
  for (int i = 0; i < 3 && !warm; ++i) warm = program.dictation().has_value();
  if (!warm) return state.SkipWithError(("no dictation completed: " + program.failure()).c_str());
  if (bare.transcribe(f.samples, threads).find(k_canned) == std::string::npos) {
    return state.SkipWithError("the bare call did not give the canned text");
  }
  double ours_sum = 0, bare_sum = 0, cleanup_sum = 0;
  std::vector<double> ratios;
  bool ours_first = false;
  for (auto _ : state) {
    std::optional<Program::Dictation> ours;
    double base = 0;
    auto run_bare = [&] {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(bare.transcribe(f.samples, threads));
      base = std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (ours_first) ours = program.dictation();
    run_bare();
    if (!ours_first) ours = program.dictation();
    ours_first = !ours_first;
    if (!ours) return state.SkipWithError(("a dictation did not complete: " + program.failure()).c_str());
    ours_sum += ours->seconds;
    bare_sum += base;
    cleanup_sum += ours->cleanup;
    ratios.push_back(ours->seconds / (base + ours->cleanup));
    state.SetIterationTime(ours->seconds);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
  state.counters["ours_s"] = ours_sum / n;
  state.counters["bare_s"] = bare_sum / n;
  state.counters["cleanup_s"] = cleanup_sum / n;
  state.counters["ratio"] = ours_sum / (bare_sum + cleanup_sum);
  state.counters["ratio_median"] = bench::median(ratios);
  state.counters["ratio_max"] = ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end());
}

BENCHMARK(BM_PairedDictation)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
