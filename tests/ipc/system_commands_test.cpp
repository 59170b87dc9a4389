// The system, diagnostics and tray commands through the real table, with
// HeadlessShell, the simulated microphone and launcher, and a temporary
// data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>

#include "app/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/system.h"
#include "ipc/tray.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"

namespace tallowmere::ipc {
namespace {

using json::Json;
using json::OrderedJson;
namespace stdfs = std::filesystem;

// Each test gets its own fixture object, so the temporary folder, shell and launcher start fresh.
// Tests send commands through invoke(), which hands them to the dispatcher as if they came from
// the tray window, then look at shell_ and launcher_ for side effects.
class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
    // The platform and the fixture share this launcher, so a test can script a failure before a
    // command and read the opened addresses after it.
    platform::set_launcher(launcher_);
  }
  void TearDown() override {
    // The launcher and the environment variable belong to the whole process and would otherwise
    // carry over into the next test.
    platform::set_launcher(nullptr);
    ::unsetenv("XDG_DATA_HOME");
  }

  // Swaps only the microphone in an otherwise simulated platform and gives the shell an AppState
  // built on it. In the script, the first value says whether a capture device exists and the
  // second, when set, is the error that reading its format gives. Call it before invoking a
  // command that needs the microphone.
  void with_microphone(platform::sim::MicrophoneScript script) {
    auto objects = platform::sim::make_platform();
    objects.microphone_backend = std::make_unique<platform::sim::SimMicrophone>(std::move(script));
    shell_.manage(std::make_shared<app::AppState>(std::move(objects), nullptr));
  }

  // Runs a synchronous command and returns "ok <json>" or "err <json>".
  std::string invoke(std::string name, Json args = Json::object()) {
    // Stays in place if no answer arrives before bridge_invoke returns, so the comparison fails
    // with a readable value.
    std::string result = "unanswered";
    Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    inv.window = "tray";
    inv.shell = &shell_;
    // The callback writes to a local of this call by reference, so invoke() suits only commands
    // that answer before bridge_invoke returns. The update check below may answer later and does
    // its own waiting.
    inv.responder = Responder([&](std::expected<std::string, OrderedJson> answer) {
      // A success is already JSON text, while an error is dumped here, so a plain rejection text
      // appears in quotes, as in err "empty url".
      result = answer ? "ok " + *answer : "err " + json::dump(answer.error());
    });
    bridge_invoke(std::move(inv));
    return result;
  }

  test::TempDir temp_;
  shell::HeadlessShell shell_;
  std::shared_ptr<platform::sim::SimLauncher> launcher_ = std::make_shared<platform::sim::SimLauncher>();
};

// Permissions ---------------------------------------------------------------

TEST_F(SystemCommandsTest, CheckPermissionsWithACaptureDevice) {
  with_microphone({true, std::nullopt});
  EXPECT_EQ(invoke("check_permissions"),
            R"(ok {"microphone":"notDetermined","notifications":"granted","inputMonitoring":"granted"})");
  // An undecided microphone is enough to make this false, even with the other two granted.
  EXPECT_EQ(invoke("permissions_all_granted"), "ok false");
  // Asking moves the microphone from notDetermined to granted; the check above left it undecided.
  EXPECT_EQ(invoke("request_microphone"),
            R"(ok {"microphone":"granted","notifications":"granted","inputMonitoring":"granted"})");
}

TEST_F(SystemCommandsTest, CheckPermissionsWithoutACaptureDevice) {
  with_microphone({false, std::nullopt});
  EXPECT_EQ(invoke("check_permissions"),
            R"(ok {"microphone":"denied","notifications":"granted","inputMonitoring":"granted"})");
  // With no device there is nothing to ask for, so a request leaves the state at denied.
  EXPECT_EQ(invoke("request_microphone"),
            R"(ok {"microphone":"denied","notifications":"granted","inputMonitoring":"granted"})");
}

TEST_F(SystemCommandsTest, RequestMicrophoneWithUnreadableFormatRejects) {
  // The device exists but its format can't be read, so the command rejects with the device's error
  // instead of returning a permission state.
  with_microphone({true, std::string("no such device")});
  EXPECT_EQ(invoke("request_microphone"), R"(err "device unavailable: default_input_config: no such device")");
}

// Links and settings pages ----------------------------------------------------

TEST_F(SystemCommandsTest, OpenUrlOpensTheTextAsGivenAndRefusesBlankText) {
  EXPECT_EQ(invoke("open_url", {{"url", " \t "}}), R"(err "empty url")");
  EXPECT_EQ(invoke("open_url", {{"url", ""}}), R"(err "empty url")");
  // A no-break space and an ideographic space: blankness covers Unicode white space, not just
  // ASCII.
  EXPECT_EQ(invoke("open_url", {{"url", "\u00a0\u3000"}}), R"(err "empty url")");
  EXPECT_TRUE(launcher_->opened().empty());
  // Trimming serves only the blank check; the outer spaces still reach the launcher.
  EXPECT_EQ(invoke("open_url", {{"url", " https://kelu.test/a?b=c "}}), "ok null");
  EXPECT_EQ(launcher_->opened(), std::vector<std::string>{" https://kelu.test/a?b=c "});
}

TEST_F(SystemCommandsTest, OpenUrlReportsALaunchFailure) {
  // The launcher's code comes back in the rejection, together with the address that failed.
  launcher_->fail_with(2);
  EXPECT_EQ(invoke("open_url", {{"url", "https://kelu.test"}}),
            R"(err "ShellExecuteW failed (2) for https://kelu.test")");
}

TEST_F(SystemCommandsTest, SettingsPanesMapExactly) {
  struct Case {
    const char* pane;
    const char* page;  // nullptr: unknown
  };
  const Case cases[] = {
      {"bluetooth", "ms-settings:bluetooth"},           {"microphone", "ms-settings:privacy-microphone"},
      {"notifications", "ms-settings:notifications"},   {"bluetoothPrivacy", "ms-settings:privacy-radios"},
      {"bluetooth-privacy", "ms-settings:privacy-radios"}, {"Bluetooth", nullptr},
      {"bluetooth ", nullptr},                          {"", nullptr},
  };
  std::vector<std::string> expected_opened;
  // Names match exactly, so a capital letter or a trailing space makes a pane unknown, and the
  // rejection quotes the name as received.
  for (const Case& c : cases) {
    if (c.page != nullptr) {
      EXPECT_EQ(invoke("open_settings_pane", {{"pane", c.pane}}), "ok null") << c.pane;
      expected_opened.emplace_back(c.page);
    } else {
      EXPECT_EQ(invoke("open_settings_pane", {{"pane", c.pane}}),
                "err " + json::dump(Json(std::string("unknown pane: ") + c.pane)));
    }
  }
  // Comparing the whole list also proves that the unknown panes opened nothing.
  EXPECT_EQ(launcher_->opened(), expected_opened);
}

// About box and support line ------------------------------------------------

TEST(AboutInfoTest, BlankOrAbsentValuesTakeTheirDefaults) {
  // The arguments are name and version. Each falls back on its own when absent or blank, and is
  // trimmed otherwise.
  EXPECT_EQ(system::about_info("  ", std::nullopt)["name"], "Tallowmere");
  EXPECT_EQ(system::about_info(std::nullopt, "")["version"], "\u2014");
  EXPECT_EQ(system::about_info(" Tallowmere Beta ", " 1.2 ")["name"], "Tallowmere Beta");
  EXPECT_EQ(system::about_info(" Tallowmere Beta ", " 1.2 ")["version"], "1.2");
}

TEST_F(SystemCommandsTest, AboutAndSupportNameTheBuild) {
  // Drops the three characters of "ok " to leave the JSON.
  auto about = json::parse_strict(invoke("app_about").substr(3));
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["name"], "Tallowmere");
  EXPECT_FALSE((*about)["version"].get<std::string>().empty());
  // The ordered parse keeps the keys as written, so begin() is the first line of the support text.
  auto support = json::parse_strict_ordered(invoke("support_diagnostics").substr(3));
  ASSERT_TRUE(support);
  EXPECT_EQ(support->begin().key(), "appVersion");
  EXPECT_EQ((*support)["appVersion"], (*about)["version"]);
}

// Hang reports -----------------------------------------------------------------

class HangReportTest : public SystemCommandsTest {
 protected:
  // Lies under the XDG_DATA_HOME that the base SetUp points at the temporary folder.
  stdfs::path logs() const { return temp_.path() / "data" / "ai.tallowmere.app" / "logs"; }
};

TEST_F(HangReportTest, StampAndBodyAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string stamp;
    std::string body;
    std::string expected;  // "ok" or the rejection text
  };
  // The rows sit on both sides of each limit: a stamp of 32 characters passes and 33 fails, a body
  // of 65,536 bytes passes and 65,537 fails. Empty stamps and bodies are refused, as are colons
  // and slashes in a stamp.
  const Case cases[] = {
      {"2026-01-02T03-04-05", "x", "ok"},
      {"2026-01-02T03:04:05", "x", "invalid hang stamp: 2026-01-02T03:04:05"},
      {"2026/01/02", "x", "invalid hang stamp: 2026/01/02"},
      {std::string(33, '1'), "x", "invalid hang stamp: " + std::string(33, '1')},
      {std::string(32, '1'), "x", "ok"},
      {"", "x", "invalid hang stamp: "},
      {"1", "", "hang report body empty or too large"},
      {"2", std::string(65'537, 'b'), "hang report body empty or too large"},
      {"3", std::string(65'536, 'b'), "ok"},
  };
  for (const Case& c : cases) {
    std::string got = invoke("log_hang_report", {{"stamp", c.stamp}, {"body", c.body}});
    if (c.expected == "ok") {
      const stdfs::path file = logs() / ("hang-" + c.stamp + ".txt");
      EXPECT_EQ(got, "ok " + json::dump(Json(file.string()))) << c.stamp;
      EXPECT_EQ(fs::read_file(file).value_or(""), c.body);
    } else {
      EXPECT_EQ(got, "err " + json::dump(Json(c.expected))) << c.stamp;
      // For the stamp with slashes this path is hang-2026/01/02.txt, so the check would also
      // notice a report written into subfolders.
      EXPECT_FALSE(stdfs::exists(logs() / ("hang-" + c.stamp + ".txt")));
    }
  }
  // Only the accepted reports are there.
  std::size_t files = 0;
  // Adds one for each regular file. Counting the folder catches a refused report saved under an
  // unexpected name, which the path checks above would miss.
  for (const auto& entry : stdfs::directory_iterator(logs())) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(HangReportTest, KeepsTheTwentyNewestReportsAndLeavesOtherFilesAlone) {
  // The test writes its own files before any report is logged, and ofstream doesn't create
  // folders.
  ASSERT_TRUE(fs::ensure_dir(logs()));
  // One file shares the reports' prefix but not their extension, the other the extension but not
  // the prefix. Clean-up has to match both to spare them.
  std::ofstream(logs() / "hang-0000.log") << "not a report";
  std::ofstream(logs() / "crash-1.txt") << "crash";
  // Twenty-one reports are one more than is kept, so just day 01 must go. The zero-padded day
  // makes name order agree with the order of writing.
  for (int i = 1; i <= 21; ++i) {
    const std::string stamp = fmt::format("2026-01-{:02}T00-00-00", i);
    ASSERT_EQ(invoke("log_hang_report", {{"stamp", stamp}, {"body", "b"}}).substr(0, 3), "ok ") << stamp;
  }
  EXPECT_FALSE(stdfs::exists(logs() / "hang-2026-01-01T00-00-00.txt"));
  EXPECT_TRUE(stdfs::exists(logs() / "hang-2026-01-02T00-00-00.txt"));
  EXPECT_TRUE(stdfs::exists(logs() / "hang-2026-01-21T00-00-00.txt"));
  EXPECT_TRUE(stdfs::exists(logs() / "hang-0000.log"));
  EXPECT_TRUE(stdfs::exists(logs() / "crash-1.txt"));
}

// Tray popup ---------------------------------------------------------------

class TrayCommandsTest : public SystemCommandsTest {
 protected:
  // The base SetUp must run first for the data folder and launcher. Hiding the main window and
  // focusing the tray makes main_shown() start false, so a later true is the command's doing.
  void SetUp() override {
    SystemCommandsTest::SetUp();
    ASSERT_TRUE(shell_.hide_window(shell::k_main_window));
    ASSERT_TRUE(shell_.focus_window(shell::k_tray_window));
  }
  // Returns the raw payloads in the order the main window received them and skips other events.
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const auto& b : shell_.received(shell::k_main_window)) {
      if (b.event == "tallowmere://tray-navigate") out.push_back(b.payload_json);
    }
    return out;
  }
  bool main_shown() const {
    auto main = *shell_.window_state(shell::k_main_window);
    return main.visible && main.focused && !main.minimised;
  }
};

TEST_F(TrayCommandsTest, NavigationCarriesTheTargetAndTheIdAsReceived) {
  EXPECT_EQ(invoke("tray_open_settings"), "ok null");
  EXPECT_TRUE(main_shown());
  EXPECT_EQ(invoke("tray_open_help"), "ok null");
  EXPECT_EQ(invoke("tray_open_thread", {{"sessionId", "  t-1 "}}), "ok null");
  // Only the thread target carries a sessionId, with its spaces untouched.
  EXPECT_EQ(navigations(), (std::vector<std::string>{R"({"target":"settings"})", R"({"target":"help"})",
                                                     R"({"target":"thread","sessionId":"  t-1 "})"}));
}

TEST_F(TrayCommandsTest, BlankThreadIdIsRefusedAndLeavesTheWindowsAlone) {
  EXPECT_EQ(invoke("tray_open_thread", {{"sessionId", "   "}}), R"(err "session_id is empty")");
  EXPECT_EQ(invoke("tray_open_thread", {{"sessionId", "\u2003\n"}}), R"(err "session_id is empty")");
  // The id is checked before any window changes: main is still hidden and the tray still has
  // focus.
  EXPECT_FALSE(shell_.window_state(shell::k_main_window)->visible);
  EXPECT_TRUE(shell_.window_state(shell::k_tray_window)->focused);
  EXPECT_TRUE(navigations().empty());
}

TEST_F(TrayCommandsTest, FailedNavigationRejectsWithTheShellsTextAndIsNotLogged) {
  std::vector<std::string> logged;
  // Collects console lines only while the command runs. The sink refers to a local vector, so it
  // is removed before the test ends.
  log::set_console_sink([&](std::string_view line) { logged.emplace_back(line); });
  shell_.fail_next_emit("main page unreachable");
  EXPECT_EQ(invoke("tray_open_settings"), R"(err "main page unreachable")");
  log::set_console_sink(nullptr);
  // The main window comes up even though the navigation event could not be delivered.
  EXPECT_TRUE(main_shown());
  for (const auto& line : logged) EXPECT_EQ(line.find("emit_to_all FAILED"), std::string::npos);
}

TEST_F(TrayCommandsTest, OpenMainAndQuit) {
  EXPECT_EQ(invoke("tray_open_main"), "ok null");
  EXPECT_TRUE(main_shown());
  EXPECT_TRUE(navigations().empty());
  EXPECT_EQ(invoke("tray_quit"), "ok null");
  // The headless shell records the exit code and the test process carries on.
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(TrayCommandsTest, UpdateCheckOfABuildWithoutUpdaterSettings) {
  // Tests are built without updater settings.
  std::string answer;
  // The answer may come from another thread, so the mutex guards the text and the condition
  // variable signals its arrival.
  std::mutex m;
  std::condition_variable cv;
  // Filled by position: name, payload, window, shell, responder. Reordering the struct's fields
  // would break this.
  Invocation inv{"tray_check_updates", Json::object(), "tray", &shell_,
                 Responder([&](std::expected<std::string, OrderedJson> a) {
                   std::lock_guard lock(m);
                   answer = a ? "ok " + *a : "err " + json::dump(a.error());
                   cv.notify_all();
                 })};
  bridge_invoke(std::move(inv));
  std::unique_lock lock(m);
  // An answer starts with "ok " or "err ", so empty means none yet. The predicate also covers an
  // answer given before the wait begins.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return !answer.empty(); });
  EXPECT_EQ(answer, "ok null");
  // The command itself answers null; the outcome travels separately, as an event to the tray
  // window.
  auto got = shell_.received(shell::k_tray_window);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "tallowmere://update-check-result");
  EXPECT_EQ(got[0].payload_json, R"("not-configured")");
}

TEST(UpdateSettingsTest, ConfiguredNeedsAnEndpointAndARealKey) {
  struct Case {
    const char* endpoint;
    const char* pubkey;
    bool configured;
  };
  // The placeholder mark disqualifies a key but not an endpoint, as the last row shows.
  const Case cases[] = {
      {"https://releases.test/latest.json", "RWQkey", true},
      {"", "RWQkey", false},
      {"   ", "RWQkey", false},
      {"https://releases.test/latest.json", "", false},
      {"https://releases.test/latest.json", " \t ", false},
      {"https://releases.test/latest.json", "REPLACE_WITH_KEY", false},
      {"https://REPLACE_host/latest.json", "RWQkey", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray::update_settings_configured(c.endpoint, c.pubkey), c.configured) << c.endpoint << " / " << c.pubkey;
  }
}

}  // namespace
}  // namespace tallowmere::ipc
