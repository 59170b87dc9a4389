// An error on the HUD (such as the microphone being off) does not stay on
// screen: transient states hide the window by themselves, without telling
// the page anything more.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/voice_hero.h"
#include "ipc/events.h"
#include "shell/headless/headless_shell.h"

namespace tallowmere::app {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F condition, std::chrono::milliseconds deadline = 15s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);  // the poll interval; the deadline bounds the wait
  }
  return true;
}

std::size_t hud_states(const shell::HeadlessShell& shell) {
  std::size_t n = 0;
  for (const auto& b : shell.received(shell::k_hud_window)) n += b.event == ipc::events::k_hud_state;
  return n;
}

TEST(HudHide, TransientStatesHideTheWindowByThemselves) {
  const HudState cases[] = {
      HudState::error("Microphone access is off", false),
      HudState::routed("Assistant", "assistant", "Sent"),
  };
  for (const auto& state : cases) {
    SCOPED_TRACE(state.to_json().dump());
    shell::HeadlessShell shell;
    ShellVoiceUiSink sink(shell);
    sink.apply_hud_state(state);
    shell.run_pending();
    EXPECT_TRUE(shell.window_state(shell::k_hud_window)->visible);
    EXPECT_TRUE(wait_until([&] { return !shell.window_state(shell::k_hud_window)->visible; }));
    shell.run_pending();
    EXPECT_EQ(hud_states(shell), 1u);
  }
}

}  // namespace
}  // namespace tallowmere::app
