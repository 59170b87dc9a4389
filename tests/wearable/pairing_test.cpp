// The pairing file: its lenient reading, its writing, and the move of a
// pairing an older build left in the temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "util/fs.h"
#include "wearable/pairing.h"

namespace tallowmere::wearable {
namespace {

namespace stdfs = std::filesystem;

TEST(PairingFile, ReadsObjectsAndPairsLenientlyAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<Pairing> expected;  // none: the read fails
  };
  // An object may lack keys or carry extra ones, but an array must have exactly two elements: one
  // or three fail. An id of the wrong type fails the whole read instead of counting as absent, and
  // so do text after the value and a byte that is not UTF-8.
  const Case cases[] = {
      {R"({"id":"AA:BB:CC:DD:EE:FF","name":"Omi"})", Pairing{"AA:BB:CC:DD:EE:FF", "Omi"}},
      {R"(  {"name":"Omi","extra":[1,2]}  )", Pairing{std::nullopt, "Omi"}},
      {R"({"id":null})", Pairing{}},
      {R"(["AA:BB:CC:DD:EE:FF",null])", Pairing{"AA:BB:CC:DD:EE:FF", std::nullopt}},
      {R"(["AA"])", std::nullopt},
      {R"(["AA",null,null])", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"("AA")", std::nullopt},
      {R"({"id":"AA"} x)", std::nullopt},
      {"{\"id\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = deserialize_pairing(c.text);
    // Has to be an ASSERT: if only the read had a value, the comparison below would dereference an
    // empty optional.
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.expected);
    }
  }
}

TEST(PairingFile, IsWrittenCompactlyWithBothKeysAndForgotten) {
  test::TempDir temp;
  const auto path = temp.path() / "omi" / std::string(k_pairing_file);
  // The "omi" folder does not exist yet, so writing the pairing has to create it.
  persist_pairing(path, Pairing{"AA:BB:CC:DD:EE:FF", std::nullopt});
  EXPECT_EQ(fs::read_file(path).value_or(""), R"({"id":"AA:BB:CC:DD:EE:FF","name":null})");
  EXPECT_EQ(load_pairing(path), (Pairing{"AA:BB:CC:DD:EE:FF", std::nullopt}));
  forget_pairing(path);
  EXPECT_FALSE(stdfs::exists(path));
  // A missing file loads as an empty pairing, not as an error.
  EXPECT_EQ(load_pairing(path), Pairing{});
}

class PairingMigrationTest : public ::testing::Test {
 protected:
  // Neither file nor its folder exists until write() makes them, so a test starts with nothing to
  // move and nowhere to move it.
  stdfs::path legacy() const { return temp_ / "tmp" / "tallowmere-omi-pairing.json"; }
  stdfs::path current() const { return temp_.path() / "roaming" / "omi" / "tallowmere-omi-pairing.json"; }
  void write(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // The marker text for an unreadable file lets the table below state "no file" as an ordinary
  // expected string.
  std::string read(const stdfs::path& path) { return fs::read_file(path).value_or("<missing>"); }

  test::TempDir temp_;
};

TEST_F(PairingMigrationTest, MovesAPairingToTheRoamingProfile) {
  write(legacy(), R"({"id":"AA:BB","name":"Omi"})");
  migrate_legacy_pairing(legacy(), current());
  // The legacy text is already compact with both keys, so this holds whether the file is moved or
  // read and written anew.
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
  // Three outcomes: a legacy file that cannot be read as a pairing stays, one that reads but has
  // no id is deleted with nothing written, and an existing current file wins while both files stay
  // as they were.
  const Case cases[] = {
      {"not_json", "{oops", nullptr, true, "<missing>"},
      {"wrong_type", R"({"id":5})", nullptr, true, "<missing>"},
      {"no_id", R"({"name":"Omi"})", nullptr, false, "<missing>"},
      {"null_id", R"({"id":null})", nullptr, false, "<missing>"},
      {"current_exists", R"({"id":"AA"})", R"({"id":"BB"})", true, R"({"id":"BB"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared for each case, or a file kept by one case would decide the next.
    stdfs::remove_all(temp_.path() / "tmp");
    stdfs::remove_all(temp_.path() / "roaming");
    if (c.legacy) write(legacy(), c.legacy);
    if (c.current) write(current(), c.current);
    migrate_legacy_pairing(legacy(), current());
    EXPECT_EQ(stdfs::exists(legacy()), c.legacy_kept);
    if (c.legacy_kept) {
      // Each case has a legacy text, so `c.legacy` is not null here.
      EXPECT_EQ(read(legacy()), c.legacy);
    }
    EXPECT_EQ(read(current()), c.current_after);
  }
}

TEST_F(PairingMigrationTest, ALinkInTheTemporaryFolderIsNeverFollowed) {
  // Someone else's file, reachable through a link where the legacy file
  // would be: it is neither read nor moved nor deleted.
  const auto elsewhere = temp_.path() / "elsewhere.json";
  write(elsewhere, R"({"id":"EV:IL","name":"Not yours"})");
  stdfs::create_directories(legacy().parent_path());
  stdfs::create_symlink(elsewhere, legacy());
  migrate_legacy_pairing(legacy(), current());
  EXPECT_FALSE(stdfs::exists(current()));
  // is_symlink() looks at the link itself, where exists() would follow it to the target.
  EXPECT_TRUE(stdfs::is_symlink(legacy()));
  EXPECT_EQ(read(elsewhere), R"({"id":"EV:IL","name":"Not yours"})");

  // A folder of that name is no file either.
  stdfs::remove(legacy());
  stdfs::create_directories(legacy());
  migrate_legacy_pairing(legacy(), current());
  EXPECT_FALSE(stdfs::exists(current()));
}

}  // namespace
}  // namespace tallowmere::wearable
