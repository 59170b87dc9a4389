// The desktop shell end to end: the built program on a private X server,
// driven through its pages and its test control socket.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "shell_gtk/fake_notifications.h"
#include "shell_gtk/session_bus_name.h"
#include "support/app_harness.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

// Its code and state are made up, but easy to search the log for.
constexpr const char* k_auth_link = "tallowmere://auth?code=x&state=y";

// A file that is missing or cannot be opened reads as an empty string, so a test can poll a file
// that does not exist yet.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `command` through the shell and returns its standard output. The exit status is dropped,
// and a shell that cannot be started gives an empty string, so callers look for text that proves
// success.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Runs `name` with `args` from a page; {"ok": reply} or {"err": rejection}.
json::Json invoke_from(AppHarness& app, const std::string& page, const std::string& name, const json::Json& args) {
  // The rejection is caught in the page and returned as a value, because an exception that leaves
  // the script makes eval() throw here. Dumping the name and arguments as JSON also quotes them as
  // JavaScript literals.
  return app.eval(page, "try { return {ok: await window.__TALLOWMERE__.invoke(" + json::dump(json::Json(name)) + ", " +
                            json::dump(args) + ")}; } catch (e) { return {err: e}; }");
}

// True when one of the events has this name and exactly this payload; other events before or after
// it do not matter.
bool has_event(const json::Json& events, const std::string& name, const json::Json& payload) {
  for (const auto& e : events) {
    if (e.value("event", "") == name && e["payload"] == payload) return true;
  }
  return false;
}

// The program is not started here: each test first sets up what must be there before the launch,
// such as a window manager, a bus name, an environment variable or a file.
class ShellGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running at all.
    if (auto why = display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
  }
  AppHarness app;
};

TEST_F(ShellGtk, TheThreeWindowsExistWithTheirProperties) {
  app.start_window_manager();
  app.start();
  struct Expected {
    const char* label;
    bool visible, keep_above, skip_taskbar, focus_on_map, resizable;
    const char* url;
  };
  const Expected table[] = {
      {"main", true, false, false, true, true, "app://localhost/index.html"},
      {"hud", false, true, true, false, false, "app://localhost/index.html#/hud"},
      {"tray", false, true, true, true, false, "app://localhost/index.html#/tray"},
  };
  // Reads each window twice where it can: from the native side through the control socket, and
  // from its own page.
  for (const auto& e : table) {
    SCOPED_TRACE(e.label);
    auto w = app.window(e.label);
    EXPECT_EQ(w["visible"], e.visible);
    EXPECT_EQ(w["keepAbove"], e.keep_above);
    EXPECT_EQ(w["skipTaskbar"], e.skip_taskbar);
    EXPECT_EQ(w["focusOnMap"], e.focus_on_map);
    EXPECT_EQ(w["resizable"], e.resizable);
    EXPECT_EQ(w["decorated"], false);
    // No compositor runs on the test's X server: transparent pixels would
    // keep stale drawing, so the windows are opaque and their pages know.
    EXPECT_EQ(w["composited"], false);
    // A depth of 24 bits has no alpha channel; a transparent window would have 32.
    EXPECT_EQ(w["visualDepth"], 24);
    EXPECT_EQ(app.eval(e.label, "return window.__TALLOWMERE_OPAQUE__ === true;"), true);
    EXPECT_EQ(app.eval(e.label, "return (await window.__TALLOWMERE__.window('state')).composited;"), false);
    EXPECT_EQ(w["url"], e.url);
  }
  // Fitted to 92 % of the 1920 x 1080 work area and centred on it.
  auto main = app.window("main");
  // 92 % of 1920 is 1766, so the width of 1280 stays as it is; 92 % of 1080 is 993.6, cut to 993.
  // Centred, x is (1920 - 1280) / 2 = 320 and y is 87 / 2 = 43.5, hence the tolerance of one pixel
  // below.
  EXPECT_EQ(main["width"], 1280);
  EXPECT_EQ(main["height"], 993);
  EXPECT_EQ(main["x"], 320);
  EXPECT_NEAR(main["y"].get<int>(), 44, 1);
  EXPECT_EQ(main["title"], "Kelu");
}

TEST_F(ShellGtk, ThePageMaximisesMinimisesAndClosesItsUndecoratedWindow) {
  app.start_window_manager();
  app.start();
  // Listens before the first change, so that the page's own record of state events misses none.
  app.eval("main",
           "window.__states = []; window.addEventListener('tallowmere:window-state', (e) => window.__states.push(e.detail));"
           "return null;");
  auto op = [&](const char* name) {
    return app.eval("main", std::string("return await window.__TALLOWMERE__.window('") + name + "');");
  };
  // The window manager carries out these requests in its own time, so the state is polled after
  // each one rather than read once.
  auto maximized = [&] { return op("state")["maximized"] == true; };

  op("toggleMaximize");
  EXPECT_TRUE(app.wait_until(maximized));
  // The page must also be told of the change by an event, not only find it when it asks.
  EXPECT_TRUE(app.wait_until([&] {
    return app.eval("main", "return window.__states.some((s) => s.maximized);") == true;
  })) << app.eval("main", "return window.__states;").dump();
  op("toggleMaximize");
  EXPECT_TRUE(app.wait_until([&] { return !maximized(); }));

  op("minimize");
  EXPECT_TRUE(app.wait_until([&] { return op("state")["minimized"] == true; }));
  ASSERT_TRUE(app.launch_again({}).has_value());  // brings it back
  EXPECT_TRUE(app.wait_until([&] { return op("state")["minimized"] == false; }));

  // Closing hides to the tray: the program keeps running.
  op("close");
  EXPECT_TRUE(app.wait_until([&] { return app.window("main")["visible"] == false; }));
  // A wait of no length gives no exit status while the process still runs.
  EXPECT_FALSE(app.process().wait(0ms).has_value());
  // An unknown operation is rejected in the page, and eval() turns the rejection into an
  // exception.
  EXPECT_THROW(app.eval("main", "return await window.__TALLOWMERE__.window('fly');"), std::exception);
}

TEST_F(ShellGtk, ShowingTheHudLeavesTheFocusWhereItWas) {
  app.start_window_manager();
  app.start();
  // The main window must hold the focus first, or the last check would say nothing about the HUD.
  ASSERT_TRUE(app.wait_until([&] { return app.state("main")["focused"] == true; }));
  app.request({{"op", "show"}, {"window", "hud"}});
  ASSERT_TRUE(app.wait_until([&] { return app.state("hud")["visible"] == true; }));
  auto xid = app.window("hud")["xid"].get<std::uint64_t>();
  // Mapped and stacked by the window manager, yet never activated.
  ASSERT_TRUE(app.wait_until([&] {
    // Once the "above" state is on the window, the window manager has dealt with it. Checking the
    // focus sooner could pass only because the window had not been handled yet.
    return command_output("xprop -id " + std::to_string(xid) + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
  }));
  EXPECT_EQ(app.state("hud")["focused"], false);
  EXPECT_EQ(app.state("main")["focused"], true);
}

TEST_F(ShellGtk, ThePolicyHeaderBlocksRequestsToOtherHosts) {
  app.start();
  // The listener is in place before the fetch. The host can never resolve, so a failed fetch alone
  // proves nothing; the violation event shows that the policy stopped it. The fetch's own
  // rejection is swallowed.
  auto directive = app.eval(
      "main",
      "return await new Promise((resolve) => {"
      "  document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), {once: true});"
      "  fetch('https://example.invalid/data').catch(() => {});"
      "});");
  EXPECT_EQ(directive, "connect-src");
}

TEST_F(ShellGtk, NotificationsReachTheDesktopsNotificationServer) {
  // Owns the name before the program starts, so the notification has a server to go to.
  FakeNotifications server;
  app.start();
  // The body carries the three characters that markup needs escaped: an ampersand and both angle
  // brackets.
  app.request({{"op", "notify"}, {"title", "Reminder"}, {"body", "Stand up & stretch <now>"}});
  ASSERT_TRUE(app.wait_until([&] { return !server.shown().empty(); }));
  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, "Kelu");
  EXPECT_EQ(shown[0].summary, "Reminder");
  // The body is markup to the server, so the text arrives escaped.
  EXPECT_EQ(shown[0].body, "Stand up &amp; stretch &lt;now&gt;");
}

TEST_F(ShellGtk, WithoutAKeyringThePageSaysOnceThatTheSignInEndsWithTheRun) {
  // The Secret Service's name is taken by something that answers every call
  // with an error: no keyring to open the session sealed by an earlier run.
  SessionBusName no_keyring("org.freedesktop.secrets");
  // Declared after the other name and on a connection of its own, so one name can refuse every
  // call while this one answers.
  FakeNotifications server;
  const auto sealed = app.dir().path() / "data" / "ai.tallowmere.app" / "secrets.bin";
  std::filesystem::create_directories(sealed.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(sealed) << "sealed by an earlier run";
  app.start();

  const std::string shown =
      "return Array.from(document.querySelectorAll('.shell-notices .notice-text')).map((n) => n.textContent);";
  // Exactly one notice must be there, so a repeated one fails as surely as a missing one.
  auto notice_shown = [&] {
    auto texts = app.eval("main", shown);
    return texts.size() == 1 && texts[0].get<std::string>().find("kept only until Kelu quits") != std::string::npos;
  };
  ASSERT_TRUE(app.wait_until(notice_shown, 60s)) << json::dump(app.eval("main", shown)) << app.output();
  // The same message also goes out as a desktop notification, which arrives separately and is
  // waited for separately.
  ASSERT_TRUE(app.wait_until([&] { return !server.shown().empty(); }, 60s));
  // The session is read again: nobody is told twice.
  EXPECT_EQ(invoke_from(app, "main", "is_signed_in", json::Json::object())["ok"]["signedIn"], false);
  // The page and the notification server are both counted after the second read, since either
  // could have been told again.
  EXPECT_EQ(app.eval("main", shown).size(), 1u);
  ASSERT_EQ(server.shown().size(), 1u);
  // Both places carry the same text, word for word.
  EXPECT_EQ(server.shown()[0].body, app.eval("main", shown)[0]);
  // Dismissed, it stays away.
  ASSERT_EQ(app.eval("main", "document.querySelector('.shell-notices .notice button').click(); return true;"), true);
  EXPECT_TRUE(app.wait_until([&] { return app.eval("main", shown).empty(); }, 60s));
}

TEST_F(ShellGtk, CommandsRoundTripThroughTheWebView) {
  app.start();
  struct Case {
    const char* page;
    const char* name;
    json::Json args;
    json::Json expected;
  };
  // One success and three kinds of failure, from different pages: an unknown command, an argument
  // that is present but blank, and one that is missing. The last two differ in their message:
  // blank text gets as far as the check of its content, a missing key does not.
  const Case cases[] = {
      {"main", "app_about", json::Json::object(),
       {{"ok", {{"name", "Tallowmere"}, {"version", "0.1.89"}, {"copyright", "© 2026 Tallowmere"}}}}},
      {"hud", "no_such_command", json::Json::object(), {{"err", "Command no_such_command not found"}}},
      {"tray", "tray_open_thread", {{"sessionId", "   "}}, {{"err", "session_id is empty"}}},
      {"tray", "tray_open_thread", json::Json::object(),
       {{"err", "invalid args `sessionId` for command `tray_open_thread`: command tray_open_thread missing required "
                "key sessionId"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.name);
    EXPECT_EQ(invoke_from(app, c.page, c.name, c.args), c.expected);
  }
}

TEST_F(ShellGtk, AnEventReachesAllThreePages) {
  app.start();
  // From the native side: the tray's navigation broadcast.
  ASSERT_EQ(invoke_from(app, "tray", "tray_open_settings", json::Json::object()), (json::Json{{"ok", nullptr}}));
  // From a page: an event of the web UI's own.
  app.eval("hud", "await window.__TALLOWMERE__.emit('tallowmere://analytics', {name: 'hud_shown'}); return null;");
  // Each page must have both events, including the page that sent one of them.
  for (const char* page : {"main", "hud", "tray"}) {
    SCOPED_TRACE(page);
    EXPECT_TRUE(app.wait_until([&] {
      auto events = app.events(page);
      return has_event(events, "tallowmere://tray-navigate", {{"target", "settings"}}) &&
             has_event(events, "tallowmere://analytics", {{"name", "hud_shown"}});
    })) << app.events(page).dump();
  }
}

// A command's answer comes after the events it emitted before answering,
// though events wait to go to the page in bursts (a stream's last chunk
// before the answer that ends the stream).
TEST_F(ShellGtk, ACommandsEventsReachThePageBeforeItsAnswer) {
  app.start();
  // Repeated, since a wrong order might show only now and then. Each round counts with a fresh
  // listener and removes it, so the count starts at 0: a result of 0 would mean that the answer
  // overtook the event, and 2 that it came twice.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(app.eval("tray", R"JS(
      let seen = 0;
      const off = window.__TALLOWMERE__.listen('tallowmere://tray-navigate', () => { seen++; });
      await window.__TALLOWMERE__.invoke('tray_open_settings', {});
      const before = seen;
      off();
      return before;)JS"),
              1);
  }
}

TEST_F(ShellGtk, ClosingTheMainWindowHidesItAndASecondLaunchBringsItBack) {
  app.start_window_manager();
  app.start();
  // Asks for the close from outside the page, where the test above uses the page's own button
  // call.
  app.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(app.wait_until([&] { return app.state("main")["visible"] == false; }));
  EXPECT_FALSE(app.process().wait(0ms)) << "closing the main window ended the program";

  // The second process hands over to the first and ends with status 0.
  EXPECT_EQ(app.launch_again({}), 0);
  // All three must hold in one reading of the state, not one after another.
  EXPECT_TRUE(app.wait_until([&] {
    auto s = app.state("main");
    return s["visible"] == true && s["focused"] == true && s["minimised"] == false;
  })) << app.state("main").dump();
}

TEST_F(ShellGtk, ASecondLaunchHandsItsDeepLinkToTheRunningInstance) {
  app.start_window_manager();
  app.start();
  // Hidden first, so that its being visible at the end is the link's doing.
  app.request({{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(app.wait_until([&] { return app.state("main")["visible"] == false; }));

  EXPECT_EQ(app.launch_again({k_auth_link}), 0);
  // The event's payload is a list, even for a single link.
  const json::Json links = json::Json::array({k_auth_link});
  for (const char* page : {"main", "hud", "tray"}) {
    SCOPED_TRACE(page);
    EXPECT_TRUE(app.wait_until([&] { return has_event(app.events(page), "tallowmere://deep-link", links); }))
        << app.events(page).dump();
  }
  EXPECT_TRUE(app.wait_until([&] { return app.state("main")["visible"] == true; }));
  // The code and state of a sign-in never reach the log.
  EXPECT_NE(app.output().find("deep-link received"), std::string::npos);
  // Looked for only after the pages have the link, when the program has had its chance to log it.
  EXPECT_EQ(app.output().find("code=x"), std::string::npos);
}

TEST_F(ShellGtk, AColdStartDeepLinkIsNotLost) {
  // The link comes with the first launch, before any page can be listening, and must still reach
  // all three.
  app.start({k_auth_link});
  const json::Json links = json::Json::array({k_auth_link});
  for (const char* page : {"main", "hud", "tray"}) {
    SCOPED_TRACE(page);
    EXPECT_TRUE(app.wait_until([&] { return has_event(app.events(page), "tallowmere://deep-link", links); }))
        << app.events(page).dump();
  }
}

TEST_F(ShellGtk, TheTrayIconOpensThePopupAboveTheClickAndBlurHidesIt) {
  app.start_window_manager();
  app.start();
  // Calls the icon's Activate method over the bus, as a panel does on a click. The bus name
  // carries the program's process id, so this can only be built after the start.
  const std::string call = "gdbus call --session --dest org.kde.StatusNotifierItem-" +
                           std::to_string(app.process().pid()) +
                           "-1 --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate ";
  auto click = [&](int x, int y) {
    // Errors are folded into the output; a call that succeeds prints "()", the empty reply.
    return command_output(call + std::to_string(x) + " " + std::to_string(y) + " 2>&1");
  };
  // The first row gives the popup's size: 1000 - 850 is half of a 300 px width, and 900 - 12 - 468
  // leaves a height of 420. For the second click the same sum gives x = 100 - 150 = -50 and y =
  // 300 - 12 - 420 = -132, both off the screen, so both are raised to 8.
  struct Placement {
    int click_x, click_y, x, y;
  };
  // Centred above the click with a 12 px gap, at least 8 px from the origin.
  const Placement table[] = {{1000, 900, 850, 468}, {100, 300, 8, 8}};
  for (const auto& p : table) {
    SCOPED_TRACE(testing::Message() << "click at " << p.click_x << "," << p.click_y);
    // A click within 250 ms of the popup hiding does not reopen it, so the
    // click is repeated until it opens.
    ASSERT_TRUE(app.wait_until([&] {
      if (click(p.click_x, p.click_y).find("()") == std::string::npos) return false;
      // A short wait, so that a click that was ignored is soon followed by another.
      return app.wait_until([&] { return app.state("tray")["visible"] == true; }, 200ms);
    }));
    // The position is the window manager's answer, which follows the map.
    json::Json tray;
    // The last reading is kept outside the lambda, so a failure can print where the popup really
    // was.
    EXPECT_TRUE(app.wait_until([&] {
      tray = app.state("tray");
      return tray["x"] == p.x && tray["y"] == p.y;
    })) << tray.dump();
    // A click on the icon while the popup shows hides it.
    click(p.click_x, p.click_y);
    EXPECT_TRUE(app.wait_until([&] { return app.state("tray")["visible"] == false; }));
  }

  // The loop above ends with the popup hidden, so it is opened once more, again by repeated
  // clicks.
  ASSERT_TRUE(app.wait_until([&] {
    click(1000, 900);
    return app.wait_until([&] { return app.state("tray")["visible"] == true; }, 200ms);
  }));
  // What the window manager was asked for.
  auto xid = app.window("tray")["xid"].get<std::uint64_t>();
  auto wm_state = command_output("xprop -id " + std::to_string(xid) + " _NET_WM_STATE");
  EXPECT_NE(wm_state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << wm_state;
  EXPECT_NE(wm_state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << wm_state;

  // The main window takes the focus: the popup hides.
  EXPECT_TRUE(app.wait_until([&] { return app.state("tray")["focused"] == true; }));
  // The popup had the focus just before, so the main window coming forward takes it away. A popup
  // that never had it could not lose it.
  EXPECT_EQ(app.launch_again({}), 0);
  EXPECT_TRUE(app.wait_until([&] { return app.state("tray")["visible"] == false; }));
}

TEST_F(ShellGtk, ScreenshotOfEachSurface) {
  app.start();
  const auto folder = std::filesystem::path(TALLOWMERE_BINARY_DIR) / "shell_gtk_screenshots";
  std::filesystem::create_directories(folder);
  for (const char* page : {"main", "hud", "tray"}) {
    SCOPED_TRACE(page);
    const auto path = folder / (std::string(page) + ".png");
    // Removed first, so that a picture from an earlier run cannot pass for this one's.
    std::filesystem::remove(path);
    app.request({{"op", "screenshot"}, {"window", page}, {"path", path.string()}});
    auto png = read_text(path);
    // A PNG begins with 8 signature bytes and an 8-byte chunk header, then width and height at 16
    // and 20, 4 bytes each: 24 in all, so the reads below stay inside the string.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG numbers have their highest byte first: 00 00 05 00 is 5 * 256 = 1280. Each char goes
    // through unsigned first, or a byte above 127 would be sign-extended and spoil the sum.
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    auto w = app.window(page);
    // The picture must cover the window exactly, pixel for pixel.
    EXPECT_EQ(static_cast<int>(be32(16)), w["width"].get<int>());
    EXPECT_EQ(static_cast<int>(be32(20)), w["height"].get<int>());
  }
}

TEST_F(ShellGtk, NavigationAwayFromOurOriginIsRefused) {
  app.start();
  app.eval("main", "location.href = 'https://example.invalid/'; return null;");
  // The log line is waited for first; the address alone would look right even before the
  // navigation had been tried.
  EXPECT_TRUE(app.wait_until([&] { return app.output().find("navigation refused") != std::string::npos; }));
  EXPECT_EQ(app.eval("main", "return location.href;"), "app://localhost/index.html");
}

TEST_F(ShellGtk, AClickedLinkToTheWebOpensOutsideTheProgram) {
  // A stand-in for the desktop's opener records what it was asked to open.
  const auto bin = app.dir().path() / "bin";
  const auto opened = app.dir().path() / "opened.txt";
  std::filesystem::create_directories(bin);
  {
    // The block closes the script before the program can run it; an executable still open for
    // writing cannot be started.
    std::ofstream opener(bin / "xdg-open");
    // Appends one line for each call, so a link opened twice leaves two lines and fails the
    // comparison below.
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The folder goes to the front of PATH, so this opener is found before an installed one, while
  // other programs are still found.
  app.add_environment("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  app.start();
  app.eval("main",
           "const a = document.createElement('a'); a.href = 'https://example.invalid/docs?x=1'; a.textContent = 'docs';"
           "document.body.append(a); a.click(); return null;");
  EXPECT_TRUE(app.wait_until([&] { return read_text(opened) == "https://example.invalid/docs?x=1\n"; }))
      << read_text(opened);
  // The page itself must not have followed the link.
  EXPECT_EQ(app.eval("main", "return location.href;"), "app://localhost/index.html");
}

TEST_F(ShellGtk, StartUpRegistersTheUrlSchemesForTheUser) {
  app.start();
  // Read without polling: the registration has to be finished by the time start() returns.
  auto entry = read_text(app.dir().path() / "data" / "applications" / "tallowmere.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tallowmere;x-scheme-handler/tallowmere-dev;"), std::string::npos)
      << entry;
  // A plain path stands bare: xdg-open without a desktop's helper reads it.
  EXPECT_NE(entry.find("Exec=" + std::string(std::getenv("TALLOWMERE_BIN")) + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Icon=ai.tallowmere.app\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::exists(app.dir().path() / "data" / "icons" / "hicolor" / "32x32" / "apps" /
                                      "ai.tallowmere.app.png"));
  // The desktop file only offers to handle the scheme; this list is what makes it the user's
  // default.
  auto mimeapps = read_text(app.dir().path() / "config" / "mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/tallowmere=tallowmere.desktop;"), std::string::npos) << mimeapps;
}

TEST_F(ShellGtk, TrayQuitEndsTheProcessThroughTheNormalExit) {
  app.start();
  try {
    app.eval("tray", "window.__TALLOWMERE__.invoke('tray_quit'); return null;");
  } catch (const std::exception&) {
    // The program may end before it answers the evaluation itself.
  }
  // Waits for the process to end by itself; status 0 rules out a crash or a signal.
  EXPECT_EQ(app.process().wait(20s), 0);
  // The log line tells a loop that was left in order from a process that merely exited with 0.
  EXPECT_NE(app.output().find("event loop ended"), std::string::npos);
}

TEST_F(ShellGtk, AFailedConfigurationEndsStartUpWithStatus101) {
  TempDir runtime;
  // Only the harness's environment is used; its own program is never started here.
  std::vector<std::string> env = app.environment();
  env.push_back("TALLOWMERE_TEST_FAIL_CONFIG=1");
  // Spawned directly with its own log file, since this run is expected to end during start-up.
  Spawned failing({std::getenv("TALLOWMERE_BIN")}, env, runtime.path() / "out.log");
  EXPECT_EQ(failing.wait(20s), 101);
  auto out = read_text(runtime.path() / "out.log");
  EXPECT_NE(out.find("the generated configuration panicked during creation"), std::string::npos) << out;
  EXPECT_EQ(out.find("test control socket listening"), std::string::npos) << "a window existed before the failure";
}

}  // namespace
}  // namespace tallowmere::test
