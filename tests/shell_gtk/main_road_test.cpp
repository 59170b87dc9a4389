// The main road of the desktop program, end to end, in the real web view
// under a window manager, driven through the page the way a user goes:
// a new user signs in against the development service, sets up the
// assistant, starts a thread, sends a message and watches the reply stream
// in while a draft typed meanwhile keeps its text and the focus, stops a
// second reply, restarts the program and finds the thread with its history.
// Each step leaves a screenshot in <build>/main_road_screenshots; a step
// that does not come about leaves "failed-<what>.png" there and says what
// the page showed. The deadlines are generous: on a busy machine a step can
// take many times its usual second, and nothing here waits longer than the
// page needs.
#include <gtest/gtest.h>

#include <fstream>

#include "backend/config.h"
#include "support/app_harness.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/routes.h"
#include "support/routes_auth.h"
#include "support/routes_chat.h"

namespace tallowmere::test {
namespace {

// Page snippets, by accessible name where the page gives one.
constexpr const char* k_composer = "document.querySelector('textarea[aria-label=\"Message\"]')";
constexpr const char* k_replies = "Array.from(document.querySelectorAll('article[aria-label=\"Kelu\"]'))";

std::string click(std::string_view selector) {
  return "const b = document.querySelector(" + json::dump(json::Json(std::string(selector))) +
         "); if (!b) return false; b.click(); return true;";
}

// Types into the composer as an input event does, leaving the caret at the
// end; `enter` then presses Enter.
std::string type_into_composer(std::string_view text, bool enter) {
  std::string js = std::string("const ta = ") + k_composer + "; if (!ta) return false; ta.focus();" +
                   "ta.value = " + json::dump(json::Json(std::string(text))) +
                   "; ta.setSelectionRange(ta.value.length, ta.value.length);"
                   "ta.dispatchEvent(new InputEvent('input', {bubbles: true, data: ta.value}));";
  if (enter) js += "ta.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));";
  return js + "return true;";
}

// What one step may take at most on a loaded machine.
constexpr std::chrono::milliseconds k_step = 60s;

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    install_route_families(world);
    const auto endpoints = app.dir().path() / "endpoints.json";
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), endpoints).has_value());
    app.record_browser();
    app.add_environment("TALLOWMERE_TEST_ENDPOINTS=" + endpoints.string());
    // Both runs of the program seal the session with one key.
    app.add_environment("TALLOWMERE_TEST_SEAL_KEY=" + std::string(64, '7'));
    // What an earlier run that failed left behind would read as this run's.
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
  }

  void screenshot(const std::string& name) {
    const auto path = shots / (name + ".png");
    std::filesystem::remove(path);
    app.request({{"op", "screenshot"}, {"window", "main"}, {"path", path.string()}});
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }

  json::Json eval(const std::string& js) { return app.eval("main", js); }

  // Waits until `js` holds in the page. At the deadline: a screenshot named
  // after `what`, and the page's text and the service's requests in the
  // failure message.
  ::testing::AssertionResult page_shows(const std::string& what, const std::string& js,
                                        std::chrono::milliseconds deadline = k_step) {
    if (app.wait_until([&] { return eval(js) == true; }, deadline)) return ::testing::AssertionSuccess();
    screenshot("failed-" + what);
    std::string asked;
    for (const auto& r : svc.requests()) asked += "  " + r.method + " " + r.path + "\n";
    return ::testing::AssertionFailure() << what << ": not so after " << deadline.count() << " ms; the page showed:\n"
                                         << json::dump(eval("return document.body.innerText;")) << "\nthe service was asked:\n"
                                         << asked << "the program said:\n" << app.output();
  }

  FakeService svc;
  RouteWorld world{.service = &svc, .development = true};
  AppHarness app;
  std::filesystem::path shots = std::filesystem::path(TALLOWMERE_BINARY_DIR) / "main_road_screenshots";
};

TEST_F(MainRoad, SignInSetUpTalkStopAndFindTheThreadAfterARestart) {
  app.start_window_manager();
  app.start();
  screenshot("01-signed-out");
  // Every page's name fits its place in the navigation at the window's
  // first size: none cut short (names stay on one line) and none scrolled
  // out of view.
  EXPECT_TRUE(page_shows("navigation-fits", R"JS(
    const nav = document.querySelector('nav[aria-label="Pages"]');
    const items = nav ? Array.from(nav.querySelectorAll('button')) : [];
    return items.length >= 3 && nav.scrollHeight <= nav.clientHeight &&
      items.every((b) => b.scrollWidth <= b.clientWidth && b.offsetHeight === items[0].offsetHeight);)JS"));
  const std::string signed_in =
      "const a = document.querySelector('[data-testid=account]'); return !!a && a.textContent === " +
      json::dump(json::Json(DevUser().email)) + ";";

  // Sign in: the page opens the browser, the developer presses "Sign in" on
  // the development service's page, the callback arrives as a second launch.
  ASSERT_TRUE(page_shows("sign-in-button", click("button[aria-label=\"Sign in with your browser\"]")));
  ASSERT_TRUE(app.wait_until([&] { return !app.first_opened_url().empty(); }, k_step)) << app.output();
  auto callback = follow_sign_in(svc, app.first_opened_url());
  ASSERT_TRUE(callback.has_value()) << callback.error();
  ASSERT_EQ(app.launch_again({*callback}, k_step), 0);
  ASSERT_TRUE(page_shows("signed-in", signed_in));

  // A new user has no assistant yet: set it up.
  ASSERT_TRUE(page_shows("set-up-offered", click("button[aria-label=\"Set up my assistant\"]")));
  screenshot("02-signed-in-setting-up");
  ASSERT_TRUE(page_shows("assistant-ready", "return !document.querySelector('[data-testid=instance]');"));

  // A thread, opened before anything is typed into it.
  ASSERT_TRUE(page_shows("new-thread-button", click("button[aria-label=\"New thread\"]")));
  ASSERT_TRUE(page_shows("thread-open",
                         std::string("return !!document.querySelector('button.thread-open[aria-current=\"true\"]') && ") +
                             k_composer + "?.placeholder === 'Message Kelu';"));
  ASSERT_EQ(eval(type_into_composer("Hello from the main road", true)), true);
  ASSERT_TRUE(page_shows("first-reply-streaming",
                         std::string("const r = ") + k_replies +
                             "[0]; return !!r && r.dataset.state === 'streaming' && r.textContent.length > 0;"));
  // Meanwhile the user types the next message.
  const std::string draft = "A draft typed meanwhile";
  ASSERT_EQ(eval(type_into_composer(draft, false)), true);
  screenshot("03-reply-streaming");
  ASSERT_TRUE(page_shows("first-reply-done", std::string("const r = ") + k_replies +
                                                 "[0]; return !!r && r.dataset.state === 'final';"));
  EXPECT_EQ(eval(std::string("return ") + k_composer + ".value;"), draft);
  EXPECT_EQ(eval(std::string("return document.activeElement === ") + k_composer + ";"), true);
  EXPECT_EQ(eval(std::string("return ") + k_composer + ".selectionStart;"), draft.size());
  // The reply as a user reads it: Markdown rendered, the whole text there.
  EXPECT_EQ(eval(std::string("return ") + k_replies + "[0].querySelector('strong')?.textContent ?? null;"),
            "Hello from the main road");
  EXPECT_EQ(eval(std::string("return ") + k_replies + "[0].textContent.includes('the way a real reply streams in.');"),
            true);
  screenshot("04-reply-done-draft-kept");

  // The draft goes out; its reply is stopped part way.
  ASSERT_EQ(eval(type_into_composer(draft, true)), true);
  // Stopped once some of its words are on screen.
  ASSERT_TRUE(page_shows("second-reply-streaming",
                         std::string("const r = ") + k_replies +
                             "[1]; return !!r && r.dataset.state === 'streaming' && !!r.querySelector('.md')?.textContent;"));
  ASSERT_EQ(eval(click("button[aria-label=\"Stop the reply\"]")), true);
  ASSERT_TRUE(page_shows("second-reply-stopped",
                         std::string("const r = ") + k_replies + "[1]; return !!r && r.dataset.state === 'stopped';"));
  EXPECT_EQ(eval(std::string("return ") + k_replies + "[1].textContent.includes('the way a real reply streams in.');"),
            false);
  // Drawn as it streamed: the emphasis it opened is emphasis, not a "*".
  const std::string drawn_as_streamed = std::string("const r = ") + k_replies +
                                        "[1]; return !!r?.querySelector('.md em') && !r.textContent.includes('*');";
  EXPECT_EQ(eval(drawn_as_streamed), true);
  screenshot("05-second-reply-stopped");
  const auto stopped_text = eval(std::string("return ") + k_replies + "[1].textContent;");
  const auto thread_id =
      eval("return document.querySelector('button.thread-open[aria-current=\"true\"]').closest('[data-thread-id]')"
           ".dataset.threadId;");
  ASSERT_TRUE(thread_id.is_string());
  // The service holds the stopped reply, and by now also the assistant's
  // copy of that turn with the whole answer, which must stay out of view.
  auto holds = [&](auto&& match) {
    for (const auto& m : world.chat->messages(thread_id.get<std::string>())) {
      if (match(m)) return true;
    }
    return false;
  };
  ASSERT_TRUE(app.wait_until([&] { return holds([](const nlohmann::json& m) { return m.value("status", "") == "stopped"; }); },
                             k_step));
  ASSERT_TRUE(app.wait_until(
      [&] {
        return holds([](const nlohmann::json& m) {
          return m.value("body_plaintext", "").find("You said: **A draft typed meanwhile**") != std::string::npos;
        });
      },
      k_step));

  // Quit from the tray and start again: still signed in, the thread there
  // with its history.
  try {
    app.eval("tray", "window.__TALLOWMERE__.invoke('tray_quit'); return null;");
  } catch (const std::exception&) {
    // The program may end before it answers the evaluation itself.
  }
  ASSERT_EQ(app.process().wait(k_step), 0) << app.output();
  app.start();
  ASSERT_TRUE(page_shows("still-signed-in", signed_in));
  ASSERT_TRUE(page_shows("thread-listed", click("aside[aria-label=\"Threads\"] button.thread-open")));
  ASSERT_TRUE(page_shows("history-shown", "return Array.from(document.querySelectorAll('article[aria-label=\"You\"]'))"
                                          ".some((a) => a.textContent.includes('Hello from the main road'));"));
  EXPECT_TRUE(page_shows("reply-in-history", std::string("return ") + k_replies +
                                                 ".some((a) => a.textContent.includes('You said: Hello from the main road'));"));
  // One thread, each message once.
  EXPECT_EQ(eval("return document.querySelectorAll('aside[aria-label=\"Threads\"] button.thread-open').length;"), 1);
  EXPECT_EQ(eval("return document.querySelectorAll('article[aria-label=\"You\"]').length;"), 2);
  EXPECT_EQ(eval(std::string("return ") + k_replies +
                 ".filter((a) => a.textContent.includes('You said: Hello from the main road')).length;"),
            1);
  // The stopped reply as it was stopped: its text, marked so, and not the
  // whole answer the assistant went on to file.
  EXPECT_TRUE(page_shows("stopped-reply-in-history",
                         std::string("const r = ") + k_replies + "; return r.length === 2 && r[1].dataset.state === 'stopped';"));
  EXPECT_EQ(eval(std::string("return ") + k_replies + "[1]?.textContent ?? null;"), stopped_text);
  EXPECT_EQ(eval(std::string("return !!") + k_replies + "[1]?.querySelector('.md')?.textContent;"), true);
  EXPECT_EQ(eval(drawn_as_streamed), true);
  screenshot("06-after-restart");

  // Every page of the navigation as a signed-in user first sees it, to look
  // at: "07-page-<name>.png".
  const auto pages = eval("return Array.from(document.querySelectorAll('nav[aria-label=\"Pages\"] button')).map((b) => b.dataset.view);");
  ASSERT_TRUE(pages.is_array());
  for (const auto& page : pages) {
    const auto id = page.get<std::string>();
    ASSERT_EQ(eval(click("nav[aria-label=\"Pages\"] button[data-view=\"" + id + "\"]")), true) << id;
    ASSERT_TRUE(page_shows("page-" + id, "return document.querySelector('main.body')?.dataset.view === " +
                                             json::dump(json::Json(id)) + ";"));
    screenshot("07-page-" + id);
  }

  // Made as small as a drag can make it, the window stops at its minimum,
  // 720 × 520, and the conversation is still whole there: the pages, the
  // threads and the conversation side by side, nothing scrolled sideways or
  // cut off, the composer and its buttons inside the window.
  ASSERT_EQ(eval(click("nav[aria-label=\"Pages\"] button[data-view=\"chat\"]")), true);
  ASSERT_TRUE(page_shows("thread-reopened", click("aside[aria-label=\"Threads\"] button.thread-open")));
  app.request({{"op", "size"}, {"window", "main"}, {"width", 600}, {"height", 400}});
  EXPECT_TRUE(page_shows("minimum-size", "return window.innerWidth === 720 && window.innerHeight === 520;"));
  // True, or what is out of place.
  EXPECT_EQ(eval(std::string(R"JS(
    const rect = (el) => el?.getBoundingClientRect() ?? null;
    const inside = (r) => !!r && r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
      r.right <= window.innerWidth && r.bottom <= window.innerHeight;
    const wrong = [];
    for (const sel of ['textarea[aria-label="Message"]', 'button[aria-label="Send"]', 'button[aria-label="Attach a file"]',
                       'button[aria-label="Sign out"]', 'button[aria-label="Close to tray"]', 'button[aria-label="New thread"]',
                       'aside[aria-label="Threads"] button.thread-open', '[role="log"][aria-label="Conversation"]']) {
      const r = rect(document.querySelector(sel));
      if (!inside(r)) wrong.push(`${sel} at ${JSON.stringify(r)}`);
    }
    const nav = rect(document.querySelector('nav[aria-label="Pages"]'));
    const threads = rect(document.querySelector('aside[aria-label="Threads"]'));
    const log = document.querySelector('[role="log"][aria-label="Conversation"]');
    if (!(nav.right <= threads.left + 1 && threads.right <= rect(log).left + 1)) wrong.push('columns overlap');
    if (log.clientWidth < 300) wrong.push(`conversation ${log.clientWidth} px wide`);
    for (const el of [document.documentElement, document.querySelector('.main'), document.querySelector('.conversation'), log]) {
      if (el.scrollWidth > el.clientWidth) wrong.push(`${el.className || el.tagName} scrolls sideways: ${el.scrollWidth} > ${el.clientWidth}`);
    }
    for (const b of document.querySelectorAll('nav[aria-label="Pages"] button, .threads-head button')) {
      if (b.scrollWidth > b.clientWidth || b.offsetHeight > 40) wrong.push(`"${b.textContent}" cut or wrapped`);
    }
    for (const m of log.querySelectorAll('.msg')) {
      if (rect(m).right > rect(log).right || rect(m).left < rect(log).left) wrong.push(`message ${m.dataset.id} out of the conversation`);
    }
    return wrong.length === 0 || wrong.join('; ');)JS")),
            true);
  screenshot("08-minimum-size");
}

}  // namespace
}  // namespace tallowmere::test
