// Reminders going off on the virtual clock: one notification per one-off at
// its last time, recurring ones re-armed, nothing for completed or deleted
// ones, and the file rewritten before the notification shows.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "reminders_fixture.h"

namespace tallowmere::reminders {
namespace {

using test::RemindersFixture;

// Drives the reminder store from creation to notification by moving a virtual clock with
// run_until. Each test starts the store, adds or restores reminders, advances the clock, then
// looks at the notifications, the snapshots and sometimes the saved file. A reminder carries a
// generation that goes up with each move, and a timer acts only if its generation is still the
// current one. Clock steps must go forward in the order written, since each check depends on what
// has fired so far.
class ReminderTimers : public RemindersFixture {
 protected:
  // This puts k_start at 08:00Z on Friday 2024-03-01, so k_start + 3600 is the 09:00 used by the
  // recurring tests.
  static constexpr std::int64_t k_ten = k_start + 2 * 3600;  // 10:00Z
};

TEST_F(ReminderTimers, AOneOffNotifiesOnceAtItsTimeAndLeavesTheStore) {
  auto r = start();
  ASSERT_TRUE(r->schedule("Call Sam", "2024-03-01T10:00:00Z").has_value());
  // One second short of the due time, to show that the timer does not go off early.
  run_until(k_ten - 1);
  EXPECT_TRUE(notifications().empty());
  run_until(k_ten);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Reminder: Call Sam"}));
  EXPECT_TRUE(r->snapshot_one_off().empty());
  EXPECT_EQ(file_text(), R"({"one_off":[],"recurring":[]})");
  // Three more days pass so that a second timer left behind for the same reminder would show up.
  run_until(k_ten + 86400 * 3);
  EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(ReminderTimers, AReminderMovedTwiceFiresOnceAtTheLastTime) {
  auto r = start();
  ASSERT_TRUE(r->schedule("Stretch", "2024-03-01T10:00:00Z").has_value());
  const std::string id = r->snapshot_one_off()[0].id;
  ASSERT_TRUE(r->reschedule(id, "2024-03-01T09:00:00Z", ReminderStatus::Active).has_value());
  // A snoozed reminder has to fire just as an active one does; 11:00 is the only time that still
  // counts.
  ASSERT_TRUE(r->reschedule(id, "2024-03-01T11:00:00Z", ReminderStatus::Snoozed).has_value());
  // The generation starts at 0 and the two moves raise it by one each.
  EXPECT_EQ(r->snapshot_one_off()[0].generation, 2u);
  run_until(k_ten);
  EXPECT_TRUE(notifications().empty()) << "the 09:00 and 10:00 timers belong to older generations";
  run_until(k_ten + 3600);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Reminder: Stretch"}));
}

TEST_F(ReminderTimers, CompletedAndDeletedOnesStaySilent) {
  auto r = start();
  ASSERT_TRUE(r->schedule("done", "2024-03-01T10:00:00Z").has_value());
  ASSERT_TRUE(r->schedule("gone", "2024-03-01T10:00:00Z").has_value());
  ASSERT_TRUE(r->create_recurring("gone too", "0 9 * * *").has_value());
  std::string done_id, gone_id;
  // Picks the target variable by the body, so the test does not depend on the order in which the
  // snapshot lists the two entries.
  for (const auto& e : r->snapshot_one_off()) (e.body == "done" ? done_id : gone_id) = e.id;
  EXPECT_TRUE(r->complete_local(done_id));
  EXPECT_TRUE(r->delete_local(gone_id));
  EXPECT_TRUE(r->delete_local(r->snapshot_recurring()[0].id));
  EXPECT_FALSE(r->delete_local("job-1")) << "an unknown id is the service's";
  // Runs to 10:00 on the next day, past the one-off time and past two 09:00 fires of the deleted
  // daily reminder.
  run_until(k_ten + 86400);
  EXPECT_TRUE(notifications().empty());
  // The completed one stays listed until restart, but not in the file.
  ASSERT_EQ(r->snapshot_one_off().size(), 1u);
  EXPECT_EQ(r->snapshot_one_off()[0].status, ReminderStatus::Completed);
  EXPECT_EQ(file_text(), R"({"one_off":[],"recurring":[]})");
}

TEST_F(ReminderTimers, ARecurringReminderRearmsAfterEachFire) {
  auto r = start();
  ASSERT_TRUE(r->create_recurring("Standup", "0 9 * * 1-5").has_value());  // Friday 09:00 first
  run_until(k_start + 3600);
  EXPECT_EQ(notifications().size(), 1u);
  run_until(k_start + 3600 + 86400);  // Saturday
  // Neither weekend day is in 1-5, so passing 09:00 on both must leave the count at one.
  run_until(k_start + 3600 + 2 * 86400);  // Sunday
  EXPECT_EQ(notifications().size(), 1u);
  run_until(k_start + 3600 + 3 * 86400);  // Monday 09:00
  EXPECT_EQ(notifications().size(), 2u);
  EXPECT_EQ(alarms->pending(), 1u) << "exactly one timer waits for the next fire";
  EXPECT_FALSE(r->complete_local("nope"));
  EXPECT_TRUE(r->complete_local(r->snapshot_recurring()[0].id)) << "a local recurring one is not the service's";
  // Tuesday 09:00, the third fire after Friday and Monday.
  run_until(k_start + 3600 + 4 * 86400);
  EXPECT_EQ(notifications().size(), 3u) << "completing a recurring reminder does not stop it";
}

TEST_F(ReminderTimers, RestoreArmsEachEntryOnceAndFiresWhatIsOverdue) {
  // The file has to be in place before restore reads it. One entry is long overdue, with a
  // generation other than 0, and one recurring and one one-off entry appear twice under the same
  // id.
  write_file(R"({"one_off":[)"
             R"({"id":"reminder-a","body":"overdue","channel":"push","fire_epoch":1000,"generation":3,"status":"Active"},)"
             R"({"id":"reminder-b","body":"twice in the file","channel":"push","fire_epoch":1709287200,"generation":0,"status":"Active"},)"
             R"({"id":"reminder-b","body":"twice in the file","channel":"push","fire_epoch":1709287200,"generation":0,"status":"Active"}],)"
             R"("recurring":[{"id":"reminder-recurring-c","body":"daily","cron":{"minute":0,"hour":9,"weekdays":[]},"recurrence_label":"Daily","generation":0},)"
             R"({"id":"reminder-recurring-c","body":"daily","cron":{"minute":0,"hour":9,"weekdays":[]},"recurrence_label":"Daily","generation":0}]})");
  auto r = start();
  r->restore();
  // Runs what is already due without moving the clock: epoch 1000 is long past, while the 09:00
  // and 10:00 entries must still wait.
  alarms->run_due();
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Reminder: overdue"}));
  run_until(k_ten);
  // The order follows the fire times, and each repeated id gives one notification, not two.
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{"Reminder: overdue", "Reminder: daily", "Reminder: twice in the file"}));
}

TEST_F(ReminderTimers, AFailedNotificationStillCountsAsFired) {
  fail_notifications = true;
  auto r = start();
  ASSERT_TRUE(r->schedule("x", "2024-03-01T10:00:00Z").has_value());
  run_until(k_ten);
  // The failed attempt is recorded too, so a count of one means it was tried once. The reminder is
  // then gone from the store, which leaves nothing to retry.
  EXPECT_EQ(notifications().size(), 1u);
  EXPECT_TRUE(r->snapshot_one_off().empty());
}

TEST_F(ReminderTimers, CommandTextsForRefusedInput) {
  auto r = start();
  const struct {
    std::string title, when, channel;
    // An error is a text for the user, while false means the request was not taken here and
    // carries no complaint. The rows fix the order of the checks: a blank title is reported even
    // for sms, a channel other than exactly "push" gives false even with an unreadable time, and
    // the time comes last. A time equal to the current 08:00:00 counts as past; one second later
    // is accepted.
    std::expected<bool, std::string> expected;
  } cases[] = {
      {"  ", "2024-03-01T10:00:00Z", "sms", std::unexpected("Reminder needs a title.")},
      {"x", "garbage", "sms", false},
      {"x", "2024-03-01T10:00:00Z", "Push", false},
      {"x", "garbage", "push", std::unexpected("Couldn't read the reminder time.")},
      {"x", "2024-03-01T08:00:00Z", "push", std::unexpected("That time is already in the past.")},
      {"x", "2024-03-01T08:00:01Z", "push", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(r->create_one_off(tc.title, tc.when, tc.channel), tc.expected) << tc.title << "|" << tc.when;
  }
  // Turns success into an empty string, so both outcomes can be compared as text.
  auto error_of = [](std::expected<void, std::string> result) { return result ? std::string() : result.error(); };
  // The time is read before the id is looked up, so an unknown id still gets the complaint about
  // the time.
  EXPECT_EQ(error_of(r->reschedule("unknown", "nonsense", ReminderStatus::Active)),
            "Couldn't read the new reminder time.");
  // With a readable time, an unknown id is no error, and the count below shows that it creates
  // nothing.
  EXPECT_EQ(error_of(r->reschedule("unknown", "2030-01-01T00:00:00Z", ReminderStatus::Active)), "");
  EXPECT_EQ(error_of(r->edit_channel("x", "email")),
            "Windows reminders can only be delivered as a push notification.");
  EXPECT_EQ(error_of(r->create_recurring("x", "0 9 * * 1,3")), "Unsupported recurrence pattern.");
  // Just the one row that expected true has left a reminder behind.
  EXPECT_EQ(r->snapshot_one_off().size(), 1u);
}

TEST_F(ReminderTimers, ConcurrentMovesOfOneReminderLeaveOneActingTimer) {
  auto r = start();
  ASSERT_TRUE(r->schedule("race", "2024-03-01T10:00:00Z").has_value());
  const std::string id = r->snapshot_one_off()[0].id;
  std::vector<std::thread> movers;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it changes while the threads run. With (i + j)
    // % 3 the moves spread over 10:00, 11:00 and 12:00.
    movers.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        (void)r->reschedule(id, fmt::format("2024-03-01T1{}:00:00Z", (i + j) % 3), ReminderStatus::Active);
      }
    });
  }
  for (auto& t : movers) t.join();
  // Eight threads making 25 moves each give 200, so no increment was lost to a race.
  EXPECT_EQ(r->snapshot_one_off()[0].generation, 200u);
  // Which hour wins depends on the threads, so the clock runs a whole day to cover all three. The
  // timers of the other moves come due as well and must stay silent.
  run_until(k_start + 86400);
  EXPECT_EQ(notifications().size(), 1u);
}

}  // namespace
}  // namespace tallowmere::reminders
