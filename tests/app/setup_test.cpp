// The setup step: AppState registration and the wearable pairing migration.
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

class PairingMigrationTest : public ::testing::Test {
 protected:
  stdfs::path legacy() const { return temp_ / "tmp" / "tallowmere-omi-pairing.json"; }
  stdfs::path current() const { return temp_.path() / "roaming" / "omi" / "tallowmere-omi-pairing.json"; }
  void write(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string read(const stdfs::path& path) { return fs::read_file(path).value_or("<missing>"); }

  test::TempDir temp_;
};

TEST_F(PairingMigrationTest, MovesAPairingToTheRoamingProfile) {
  write(legacy(), R"({"id":"AA:BB","name":"Omi"})");
  migrate_legacy_pairing(legacy(), current());
  EXPECT_EQ(read(current()), R"({"id":"AA:BB","name":"Omi"})");
  EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(PairingMigrationTest, LeavesThingsAloneWhenItCannotOrNeedNot) {
  struct Case {
    const char* name;
    const char* legacy;          // nullptr: no legacy file
    const char* current;         // nullptr: no current file
    bool legacy_kept;
    const char* current_after;   // "<missing>" when none
  };
  const Case cases[] = {
      {"not_json", "{oops", nullptr, true, "<missing>"},
      {"wrong_type", R"({"id":5})", nullptr, true, "<missing>"},
      {"no_id", R"({"name":"Omi"})", nullptr, false, "<missing>"},
      {"null_id", R"({"id":null})", nullptr, false, "<missing>"},
      {"current_exists", R"({"id":"AA"})", R"({"id":"BB"})", true, R"({"id":"BB"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(temp_.path() / "tmp");
    stdfs::remove_all(temp_.path() / "roaming");
    if (c.legacy) write(legacy(), c.legacy);
    if (c.current) write(current(), c.current);
    migrate_legacy_pairing(legacy(), current());
    EXPECT_EQ(stdfs::exists(legacy()), c.legacy_kept);
    if (c.legacy_kept) {
      EXPECT_EQ(read(legacy()), c.legacy);
    }
    EXPECT_EQ(read(current()), c.current_after);
  }
}

TEST(SetupHookTest, RegistersOneAppStateAndKeepsTheFirst) {
  shell::HeadlessShell shell;
  int app_setups = 0;
  SetupOptions options;
  options.make_platform = [] { return platform::sim::make_platform(); };
  options.app_setup = [&](shell::Shell&) -> std::expected<void, std::string> {
    ++app_setups;
    return {};
  };
  ASSERT_TRUE(setup_hook(shell, options));
  auto first = shell.app_state();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->microphone_backend, nullptr);
  EXPECT_FALSE(first->approval_showing.load());
  EXPECT_TRUE(first->current_voice_turn.lock().empty());

  ASSERT_TRUE(setup_hook(shell, options));
  EXPECT_EQ(shell.app_state(), first);
  EXPECT_EQ(app_setups, 2);
}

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
