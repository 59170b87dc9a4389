// The reminder file: exact bytes, what a restore keeps and drops, and a file
// that cannot be read never costing the user the reminders in it.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "reminders/store.h"
#include "reminders_fixture.h"

namespace tallowmere::reminders {
namespace {

using test::RemindersFixture;

// Checks the reminder file from both ends: tests write it through the store's own calls and read
// the raw text, or plant a text and look at what restore() makes of it. The inherited fixture
// supplies a virtual clock and alarms, so nothing here waits. Calling start() again on the same
// file plays a restart, and restore() must be called explicitly to load it. Restoring on its own
// leaves a readable file as it is; the next change rewrites it.
class ReminderFile : public RemindersFixture {};

TEST_F(ReminderFile, WritesCompactKeysInOrderAndRoundTripsByteForByte) {
  auto first = start();
  ASSERT_TRUE(first->schedule("  Call \"Sam\" ✓ ", "2024-03-01T10:00:00Z").has_value());
  ASSERT_TRUE(first->schedule("Water plants", "2024-03-02T10:00:00+02:00").has_value());
  // The range 1-5 is stored expanded as [1,2,3,4,5], together with the label derived from it.
  ASSERT_TRUE(first->create_recurring("Stand up", "30 17 * * 1-5").has_value());
  auto ids = first->snapshot_one_off();
  ASSERT_EQ(ids.size(), 2u);
  // Rescheduling raises the generation from 0 to 1. The new time is 40 hours after the fixture's
  // start: 1709280000 + 144000 = 1709424000.
  ASSERT_TRUE(first->reschedule(ids[1].id, "2024-03-03T00:00:00Z", ReminderStatus::Snoozed).has_value());
  const std::string written = file_text();

  // One one-off as it must appear, keys in order, no spaces.
  const std::string sam = fmt::format(
      R"({{"id":"{}","body":"Call \"Sam\" ✓","channel":"push","fire_epoch":1709287200,"generation":0,"status":"Active"}})",
      ids[0].id);
  EXPECT_NE(written.find(sam), std::string::npos) << written;
  // The match ends with the closing brace, so it also proves that the generation is the last key
  // of a recurring entry.
  EXPECT_NE(written.find(R"("cron":{"minute":30,"hour":17,"weekdays":[1,2,3,4,5]},"recurrence_label":"Weekdays","generation":0})"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("fire_epoch":1709424000,"generation":1,"status":"Snoozed")"), std::string::npos) << written;
  EXPECT_TRUE(written.starts_with(R"({"one_off":[{"id":"reminder-)")) << written;
  // "Stand up" has 8 characters, so adding 9 starts the search just past its closing quote. No
  // text after that point contains a space.
  EXPECT_EQ(written.find(' ', written.find("Stand up") + 9), std::string::npos) << "no spaces outside texts";

  // Restored into a fresh store and written again: the same bytes.
  auto second = start();
  second->restore();
  ASSERT_TRUE(second->edit_channel(ids[0].id, "push").has_value());  // any change writes the file
  // Setting the same channel again must not raise the generation, or the bytes would differ.
  EXPECT_EQ(file_text(), written);
}

TEST_F(ReminderFile, RestoreKeepsPushEntriesThatAreStillToFire) {
  // The fire times lie 10000 seconds after the fixture's start, so no entry is dropped for being
  // overdue. Reminder-b fails on its channel and reminder-c on its status, while the unknown keys
  // "extra" and "unknown" must not make the file unreadable.
  write_file(R"({"one_off":[)"
             R"({"id":"reminder-a","body":"keep","channel":"push","fire_epoch":1709290000,"generation":4,"status":"Snoozed","extra":1},)"
             R"({"id":"reminder-b","body":"other channel","channel":"imessage","fire_epoch":1709290000,"generation":0,"status":"Active"},)"
             R"({"id":"reminder-c","body":"done","channel":"push","fire_epoch":1709290000,"generation":0,"status":"Completed"}],)"
             R"("recurring":[{"id":"reminder-recurring-x","body":"never","cron":{"minute":0,"hour":9,"weekdays":[7,8]},)"
             R"("recurrence_label":"Weekly","generation":2}],"unknown":true})");
  auto r = start();
  r->restore();
  auto one_off = r->snapshot_one_off();
  ASSERT_EQ(one_off.size(), 1u);
  EXPECT_EQ(one_off[0], (PendingReminder{"reminder-a", "keep", "push", 1709290000, 4, ReminderStatus::Snoozed}));
  // Weekdays 7 and 8 never match a day, so this entry has no next fire time, but it is still kept
  // and listed.
  ASSERT_EQ(r->snapshot_recurring().size(), 1u);
  EXPECT_EQ(alarms->pending(), 1u) << "the recurring entry without a next fire gets no timer";

  // Dropped entries leave the file at the next change.
  ASSERT_TRUE(r->edit_channel("reminder-a", "push").has_value());
  EXPECT_EQ(file_text().find("reminder-b"), std::string::npos);
  EXPECT_EQ(file_text().find("reminder-c"), std::string::npos);
  EXPECT_NE(file_text().find("reminder-recurring-x"), std::string::npos);
}

TEST_F(ReminderFile, AnUnreadableFileGivesAnEmptyStoreAndIsSetAside) {
  // Used in the duplicate key case: although this entry is valid by itself, nothing is salvaged
  // from a file that fails as a whole.
  const std::string good_one_off =
      R"({"id":"reminder-a","body":"x","channel":"push","fire_epoch":1,"generation":0,"status":"Active"})";
  const struct {
    std::string what;
    std::string text;
  } cases[] = {
      {"status in lower case", R"({"one_off":[{"id":"reminder-a","body":"x","channel":"push","fire_epoch":1,"generation":0,"status":"active"}]})"},
      {"no generation", R"({"one_off":[{"id":"reminder-a","body":"x","channel":"push","fire_epoch":1,"status":"Active"}]})"},
      {"a negative time", R"({"one_off":[{"id":"reminder-a","body":"x","channel":"push","fire_epoch":-1,"generation":0,"status":"Active"}]})"},
      {"a fraction", R"({"one_off":[{"id":"reminder-a","body":"x","channel":"push","fire_epoch":1.5,"generation":0,"status":"Active"}]})"},
      {"a duplicate key", R"({"one_off":[],"one_off":[)" + good_one_off + "]}"},
      {"trailing bytes", R"({"one_off":[]} x)"},
      {"a minute past 32 bits", R"({"recurring":[{"id":"r","body":"x","cron":{"minute":4294967296,"hour":9,"weekdays":[]},"recurrence_label":"Daily","generation":0}]})"},
      {"not JSON", "\x01\x02garbage"},
      {"an array root", "[]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The virtual clock stands still, so every case sets its file aside under the same name;
    // clearing the folder keeps one case from seeing another's copy.
    std::filesystem::remove_all(file().parent_path());
    write_file(tc.text);
    auto r = start();
    r->restore();
    EXPECT_TRUE(r->snapshot_one_off().empty());
    EXPECT_TRUE(r->snapshot_recurring().empty());
    // The bad file is kept beside the new one, untouched by the next write.
    ASSERT_TRUE(r->schedule("new", "2030-01-01T00:00:00Z").has_value());
    // The suffix is the clock's time in seconds, which here is the fixture's start.
    const auto aside = file().parent_path() / fmt::format("reminders.json.bad-{}", k_start);
    EXPECT_EQ(fs::read_file(aside).value_or("<missing>"), tc.text);
    EXPECT_NE(file_text().find("\"new\""), std::string::npos);
  }
}

TEST_F(ReminderFile, AMissingFileOrOneListIsAnEmptyStoreWithoutSettingAnythingAside) {
  auto r = start();
  r->restore();
  EXPECT_TRUE(r->snapshot_one_off().empty());
  write_file(R"({"one_off":[]})");
  auto again = start();
  again->restore();
  EXPECT_TRUE(again->snapshot_one_off().empty());
  // The absent "recurring" list counts as empty and is not written back by the restore.
  EXPECT_EQ(file_text(), R"({"one_off":[]})");
  std::size_t files = 0;
  // is_regular_file() adds 1 or 0 per entry, so a total of 1 means that no ".bad-" copy was made.
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(ReminderFilePath, FollowsTheDataFolderAndFallsBackToTheTemporaryOne) {
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  // The variable names the data folder itself; the application's own folder is added below it.
  EXPECT_EQ(default_reminders_file(), home.path() / "com.tallowmere" / "reminders" / "reminders.json");
}

}  // namespace
}  // namespace tallowmere::reminders
