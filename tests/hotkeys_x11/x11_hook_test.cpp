// The X11 keyboard hook on a private X server, with keys pressed by
// xdotool through XTest: presses and releases reach the dispatch thread
// once per hold, a held hero key starts a voice turn and a tap does not,
// and Escape is kept from the focused window only while it is intercepted.
#include <gtest/gtest.h>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "app/app_state.h"
#include "app/hotkey_routing.h"
#include "app/voice_hero.h"
#include "hotkeys/settings.h"
#include "platform/linux/hotkey_x11.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/speech_fixtures.h"
#include "support/event_lines.h"
#include "support/temp_dir.h"
#include "transcription/local_transcriber.h"
#include "util/runtime.h"
#include "vad/silero_vad.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using platform::HotkeyEvent;

bool no_display() {
  if (const char* why = std::getenv("TALLOWMERE_NO_DISPLAY")) {
    std::fprintf(stderr, "skipped: %s\n", why);
    return true;
  }
  return std::getenv("DISPLAY") == nullptr;
}

int xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return test::run_program(args);
}

using test::EventLines;

TEST(X11Hook, EachHoldGivesOnePressAndOneReleaseOnTheDispatchThread) {
  if (no_display()) GTEST_SKIP();
  auto hook = platform::linux_hotkey::make_x11_hotkey_backend();
  EventLines events;
  ASSERT_TRUE(hook->start_hotkey_hook([&](const HotkeyEvent& e) {
    events.add(fmt::format("{} {} {}", platform::to_string(e.role), platform::to_string(e.phase),
                           current_thread_name()));
  }));
  // Repeated key-downs while held, as auto-repeat sends them.
  ASSERT_EQ(xdotool({"keydown", "Alt_R", "keydown", "Alt_R", "keyup", "Alt_R"}), 0);
  ASSERT_EQ(xdotool({"keydown", "Super_R", "keyup", "Super_R"}), 0);
  ASSERT_TRUE(events.wait_for("dictation release"));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hero press tallowmere-hotkey-dispatch",
                                                    "hero release tallowmere-hotkey-dispatch",
                                                    "dictation press tallowmere-hotkey-dispatch",
                                                    "dictation release tallowmere-hotkey-dispatch"}));
  // Another key bound in place of a missing right Super key.
  ASSERT_TRUE(hook->set_hook_binding(platform::HotkeyRole::Dictation, {119, 0, false, 50}));
  ASSERT_EQ(xdotool({"key", "F8"}), 0);
  EXPECT_TRUE(events.wait_for("dictation release", 2));
}

// A window of our own with the keyboard focus: what reaches the focused
// application.
class FocusedWindow {
 public:
  FocusedWindow() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | ExposureMask);
    XMapWindow(display_, window_);
    // Mapped before it can take the focus.
    for (XEvent e;;) {
      XNextEvent(display_, &e);
      if (e.type == Expose) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // The keysyms of the key presses received until `last` arrives.
  std::vector<KeySym> presses_until(KeySym last) {
    std::vector<KeySym> out;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (XPending(display_) == 0) {
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      out.push_back(sym);
      if (sym == last) break;
    }
    return out;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST(X11Hook, EscapeIsSwallowedOnlyWhileIntercepted) {
  if (no_display()) GTEST_SKIP();
  FocusedWindow window;
  ASSERT_TRUE(window.ok());
  auto hook = platform::linux_hotkey::make_x11_hotkey_backend();
  EventLines escapes;
  ASSERT_TRUE(hook->start_hotkey_hook([](const HotkeyEvent&) {}));
  ASSERT_TRUE(hook->set_escape_handler([&] { escapes.add("escape " + current_thread_name()); }));

  ASSERT_EQ(xdotool({"key", "Escape", "a"}), 0);
  EXPECT_EQ(window.presses_until(XK_a), (std::vector<KeySym>{XK_Escape, XK_a}));
  EXPECT_EQ(escapes.count("escape"), 0u);

  hook->set_escape_intercept(true);
  // The grab is taken on the hook thread; a key that reaches the window
  // after the request shows it has been served.
  ASSERT_EQ(xdotool({"key", "b"}), 0);
  EXPECT_EQ(window.presses_until(XK_b), (std::vector<KeySym>{XK_b}));
  ASSERT_EQ(xdotool({"key", "Escape", "shift+Escape", "c"}), 0);
  EXPECT_EQ(window.presses_until(XK_c), (std::vector<KeySym>{XK_Shift_L, XK_c}));
  ASSERT_TRUE(escapes.wait_for("escape", 2));
  EXPECT_EQ(escapes.all()[0], "escape tallowmere-hotkey-dispatch");

  hook->set_escape_intercept(false);
  ASSERT_EQ(xdotool({"key", "d"}), 0);
  EXPECT_EQ(window.presses_until(XK_d), (std::vector<KeySym>{XK_d}));
  ASSERT_EQ(xdotool({"key", "Escape", "e"}), 0);
  EXPECT_EQ(window.presses_until(XK_e), (std::vector<KeySym>{XK_Escape, XK_e}));
  EXPECT_EQ(escapes.count("escape"), 2u);
}

// The routing on the X11 hook with the simulated microphone and engines
// without models (a turn ends without a transcript).
class X11Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (no_display()) GTEST_SKIP();
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    transcription::EngineConfig config{data_.path(), {"http://127.0.0.1:9"}, {}, nullptr, 1};
    app::set_speech_engines({transcription::make_local_transcriber(config),
                             vad::make_silero_vad(vad::VadConfig{data_.path(), {"http://127.0.0.1:9"}, {}})});
    shell_.set_broadcast_observer([this](const auto& b) { seen_.add(b.event + " " + b.payload_json); });
    auto objects = platform::sim::make_platform();
    objects.hotkey_backend = platform::linux_hotkey::make_x11_hotkey_backend();
    ASSERT_TRUE(shell_.manage(std::make_shared<app::AppState>(std::move(objects), nullptr)));
    ASSERT_TRUE(app::start_hotkeys(shell_, *shell_.app_state()));
  }
  void TearDown() override {
    if (auto state = shell_.app_state()) (void)state->hotkey_backend->stop_hotkey_hook();
  }
  struct Restore {
    ~Restore() {
      app::set_hold_timer({});
      app::set_speech_engines({});
    }
  } restore_;
  test::TempDir data_;
  EventLines seen_;
  shell::HeadlessShell shell_;
};

TEST_F(X11Routing, AHeldHeroKeyStartsATurnAndATapDoesNot) {
  // Held until the turn has started, then released.
  ASSERT_EQ(xdotool({"keydown", "Alt_R"}), 0);
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hud-state {"tag":"listening"})"));
  ASSERT_EQ(xdotool({"keyup", "Alt_R"}), 0);
  ASSERT_TRUE(seen_.wait_for("tallowmere://turn-ended"));
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hotkey {"role":"hero","phase":"release")"));

  // A tap: its hold timer is fired by the test once the release is out.
  std::mutex mutex;
  std::vector<std::function<void()>> timers;
  app::set_hold_timer([&](std::chrono::milliseconds, std::function<void()> fire) {
    std::lock_guard lock(mutex);
    timers.push_back(std::move(fire));
  });
  ASSERT_EQ(xdotool({"keydown", "Alt_R", "sleep", "0.1", "keyup", "Alt_R"}), 0);
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hotkey {"role":"hero","phase":"release")", 2));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(timers.size(), 1u);
    timers[0]();
  }
  EXPECT_TRUE(shell_.app_state()->current_voice_turn.lock().empty());
  EXPECT_EQ(seen_.count(R"(tallowmere://hud-state {"tag":"listening"})"), 1u);
  EXPECT_EQ(seen_.count("tallowmere://turn-ended"), 1u);
}

}  // namespace
}  // namespace tallowmere
