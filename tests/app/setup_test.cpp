// The setup step: AppState registration and application setup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/setup.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::lib {
namespace {

namespace stdfs = std::filesystem;

// Setup may run twice on one shell. The second run succeeds and leaves the registered AppState in
// place, so pointers taken after the first stay current, but the application step runs again and
// the count reaches 2.
TEST(SetupHookTest, RegistersOneAppStateAndKeepsTheFirst) {
  shell::HeadlessShell shell;
  int app_setups = 0;
  SetupOptions options;
  options.make_platform = [] { return platform::sim::make_platform(); };
  // Stands in for the real application step, so the test sees only registration and the number of
  // calls.
  options.app_setup = [&](shell::Shell&) -> std::expected<void, std::string> {
    ++app_setups;
    return {};
  };
  ASSERT_TRUE(setup_hook(shell, options));
  auto first = shell.app_state();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->microphone_backend, nullptr);
  // A new state starts with no approval on screen and no voice turn under way.
  EXPECT_FALSE(first->approval_showing.load());
  EXPECT_TRUE(first->current_voice_turn.lock().empty());

  ASSERT_TRUE(setup_hook(shell, options));
  EXPECT_EQ(shell.app_state(), first);
  EXPECT_EQ(app_setups, 2);
}

// The application step's error stops setup and reaches the caller word for word.
TEST(SetupHookTest, ApplicationSetupFailureFailsSetup) {
  shell::HeadlessShell shell;
  SetupOptions options;
  options.make_platform = [] { return platform::sim::make_platform(); };
  options.app_setup = [](shell::Shell&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("keyboard hook failed"));
  };
  auto result = setup_hook(shell, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "keyboard hook failed");
}

}  // namespace
}  // namespace tallowmere::lib
