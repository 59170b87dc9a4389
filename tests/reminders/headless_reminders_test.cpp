// Reminders through `tallowmere --headless` against the fake service: a
// reminder goes off as a {"sim":"notify"} line and leaves the list, survives
// a kill before it is due, and the commands reach the service's reminder
// jobs where no local reminder has the id.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reminders/time.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_cards.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Exercises reminders on the real clock and in a real driver process, so these tests wait for due
// times to pass. Each test launches its own driver on a data folder owned by the fixture;
// launching again on the same folder acts as a restart. Notifications arrive on the same line
// stream as command answers, so next_notification() picks them out and keeps the rest for later
// reads. Due times are made with in_seconds() and checked against wall_seconds(), both in whole
// seconds.
std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// SetUp prepares only the service and the endpoints file. Sessions are locals of the tests, so
// they end before these members are destroyed, and a test can run without signing in.
class HeadlessReminders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc);
    FakeCardServices::install(card_services, svc);
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files.path() / "endpoints.json").has_value());
  }

  // A driver on the shared data folder, so that a second one is a restart.
  std::unique_ptr<HeadlessSession> launch() {
    // The fixed zone makes requests predictable: the recurring reminder sent to the service below
    // carries "UTC".
    return std::make_unique<HeadlessSession>(
        std::vector<std::string>{"--endpoints", (files.path() / "endpoints.json").string()},
        ChildProcess::Env{{"XDG_DATA_HOME", (files.path() / "data").string()}, {"TZ", "UTC"}});
  }

  // Reads lines until a notification arrives; the ones read meanwhile are kept.
  OrderedJson next_notification(HeadlessSession& session) {
    for (;;) {
      OrderedJson line = session.next();
      // A null line or an earlier fatal failure means there is nothing more to wait for; without
      // this exit the loop would never end.
      if (line.is_null() || ::testing::Test::HasFatalFailure()) return nullptr;
      if (line.value("sim", "") == "notify") return line;
      // Other lines are handed back to the session instead of being dropped, so a later read can
      // still get them.
      session.keep(std::move(line));
    }
  }

  // The current time is cut to whole seconds first, so the real lead is up to a second shorter: at
  // 100.9, in_seconds(2) gives 102, only 1.1 seconds away.
  static std::string in_seconds(std::uint64_t seconds) { return reminders::format_epoch_utc(wall_seconds() + seconds); }

  FakeService svc;
  std::shared_ptr<FakeCardServices> card_services = std::make_shared<FakeCardServices>();
  TempDir files;
};

TEST_F(HeadlessReminders, AReminderGoesOffAsANotificationAndLeavesTheList) {
  auto session = launch();
  // Times are taken once the driver answers: a slow start-up must not eat
  // into the reminder's lead.
  ASSERT_TRUE(session->call("scheduled_reminders_list").contains("ok"));
  const std::string due_text = in_seconds(2);
  const std::uint64_t due = *reminders::parse_rfc3339_epoch(due_text);
  // The title has outer spaces, which must be trimmed, and the characters < > &, which must reach
  // both the list and the notification unescaped.
  OrderedJson created = session->call(
      "reminders_create_one_off", OrderedJson{{"title", "  Tea <now> & biscuits "}, {"fireAt", due_text}, {"channel", "push"}});
  ASSERT_EQ(json::dump(created["ok"]), "true") << json::dump(created);
  // This has to be answered within the two-second lead, since the reminder leaves the list once it
  // has gone off.
  OrderedJson listed = session->call("scheduled_reminders_list");
  ASSERT_EQ(listed["ok"].size(), 1u) << json::dump(listed);
  EXPECT_EQ(listed["ok"][0]["body"], "Tea <now> & biscuits");
  EXPECT_EQ(listed["ok"][0]["fireAt"], due_text);

  OrderedJson shown = next_notification(*session);
  // Because wall_seconds() rounds down, a notification at 101.9 for a reminder due at 102 would
  // read 101 and fail.
  EXPECT_GE(wall_seconds(), due) << "never before its time";
  EXPECT_EQ(json::dump(shown), R"({"sim":"notify","title":"Reminder","body":"Tea <now> & biscuits"})");
  EXPECT_EQ(json::dump(session->call("scheduled_reminders_list")["ok"]), "[]");
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessReminders, AReminderSurvivesAKillBeforeItIsDue) {
  std::string due_text;
  {
    auto first = launch();
    ASSERT_TRUE(first->call("scheduled_reminders_list").contains("ok"));
    // The lead must outlast the first driver: if the reminder went off before the kill, the second
    // driver would have nothing left to show.
    due_text = in_seconds(4);
    OrderedJson created = first->call("reminders_create_one_off",
                                      OrderedJson{{"title", "after restart"}, {"fireAt", due_text}, {"channel", "push"}});
    // An error answer has no "ok" key, so value() falls back to false and the assertion prints the
    // whole answer.
    ASSERT_TRUE(created.value("ok", false)) << json::dump(created);
  }  // killed with SIGKILL here
  auto second = launch();
  OrderedJson shown = next_notification(*second);
  EXPECT_EQ(shown["body"], "after restart");
  // The due time comes from the first run, so this also shows that the restart did not make the
  // reminder fire early.
  EXPECT_GE(wall_seconds(), *reminders::parse_rfc3339_epoch(due_text));
}

TEST_F(HeadlessReminders, CommandsFallThroughToTheServicesReminderJobs) {
  auto session = launch();
  auto user = sign_in_through_driver(*session, svc);
  ASSERT_TRUE(user.has_value()) << user.error();
  // Marked with run_kind "reminder" and given a next fire time, so it can appear in
  // reminders_list; the table disables it first.
  card_services->add_cron_job({{"job_id", "job-r"}, {"name", "Pay rent"}, {"cron_expr", "0 9 1 * *"},
                               {"timezone", "UTC"}, {"prompt", "p"}, {"enabled", true}, {"session_id", "s"},
                               {"created_at", "2026-01-01T00:00:00Z"}, {"run_kind", "reminder"},
                               {"next_fire_at", "2099-01-01T09:00:00Z"}});
  card_services->add_cron_job({{"job_id", "job-c"}, {"name", "Daily Catchup"}, {"cron_expr", "0 8 * * *"},
                               {"timezone", "UTC"}, {"prompt", "p"}, {"enabled", true}, {"session_id", "s"},
                               {"created_at", "2026-01-01T00:00:00Z"}, {"run_kind", "catchup"}});
  svc.clear();

  struct Case {
    std::string cmd;
    OrderedJson args;
    std::string answer;  // the whole answer's "ok" or "err", compact
    std::string sent;    // the cron-job request body, or empty for none
  };
  // The channel decides where a recurring reminder lives. Slack creates a service job with the
  // channel written into its prompt, push stays local and takes only some schedules ("1,3" as
  // weekdays is refused), and imessage answers false without a request. Outer spaces of the
  // schedule are trimmed but the double space inside stays. Completing a service job disables it
  // rather than deleting it, and moving job-r to email is refused before anything is sent.
  const Case cases[] = {
      {"reminders_create_recurring", {{"title", "x"}, {"cronExpr", "0 9 * * *"}, {"channel", "imessage"}}, "false", ""},
      {"reminders_create_recurring", {{"title", "x"}, {"cronExpr", "0 9 * *"}, {"channel", "slack"}},
       R"("That schedule isn't valid.")", ""},
      {"reminders_create_recurring", {{"title", " Water plants "}, {"cronExpr", " */5  9 * * * "}, {"channel", "slack"}},
       "true",
       R"({"action":"create","cron_expr":"*/5  9 * * *","enabled":true,"name":"Water plants","prompt":"Remind the user: Water plants\nUse channel: slack.","timezone":"UTC"})"},
      {"reminders_create_recurring", {{"title", "x"}, {"cronExpr", "0 9 * * 1,3"}, {"channel", "push"}},
       R"("Unsupported recurrence pattern.")", ""},
      {"reminders_complete", {{"id", "job-r"}}, "null", R"({"action":"update","enabled":false,"job_id":"job-r"})"},
      {"reminders_delete", {{"id", "job-c"}}, "null", R"({"action":"delete","job_id":"job-c"})"},
      {"reminders_delete", {{"id", "job-none"}}, R"("http 404: {\"error\":\"no such job\"}")",
       R"({"action":"delete","job_id":"job-none"})"},
      {"reminders_edit_channel", {{"id", "job-r"}, {"channel", "email"}},
       R"("Windows reminders can only be delivered as a push notification.")", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd + " " + json::dump(tc.args));
    svc.clear();
    OrderedJson answer = session->call(tc.cmd, tc.args);
    const std::string got = answer.contains("ok") ? json::dump(answer["ok"]) : json::dump(answer["err"]);
    EXPECT_EQ(got, tc.answer);
    std::vector<std::string> bodies;
    for (const auto& r : svc.requests()) {
      // Other requests of the signed-in driver are ignored, so background traffic cannot upset the
      // comparison.
      if (r.path == "/v1/internal/cron-job") bodies.push_back(r.body);
    }
    // An empty sent means no request at all, which must become an empty list and not a list
    // holding one empty body.
    EXPECT_EQ(bodies, tc.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.sent});
  }

  // One local one-off, one local recurring, the disabled server reminder
  // job; the catch-up job is not a reminder and the slack one has no
  // run_kind of "reminder".
  ASSERT_TRUE(session->call("reminders_create_one_off",
                            OrderedJson{{"title", "soon"}, {"fireAt", "2098-01-01T00:00:00Z"}, {"channel", "push"}})
                  .value("ok", false));
  ASSERT_TRUE(session->call("reminders_create_recurring",
                            OrderedJson{{"title", "daily"}, {"cronExpr", "0 9 * * *"}, {"channel", "push"}})
                  .value("ok", false));
  OrderedJson listed = session->call("reminders_list");
  ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
  const auto& rows = listed["ok"];
  // Fatal, because the rows are indexed next. They come as local recurring, local one-off, then
  // service jobs.
  ASSERT_EQ(rows.size(), 3u) << json::dump(rows);
  EXPECT_EQ(rows[0]["title"], "daily");
  EXPECT_EQ(rows[0]["recurrence"], "Daily");
  EXPECT_EQ(rows[1]["title"], "soon");
  // The local id is generated, so the comparison starts at the "title" key that follows it.
  EXPECT_EQ(json::dump(rows[1]).substr(json::dump(rows[1]).find("\"title\"")),
            R"("title":"soon","kind":"quick","fireAt":"2098-01-01T00:00:00Z","recurrence":null,"channel":"push","status":"active","sources":[],"fireCount":0})");
  // The id is known here, so the whole row is compared. The disabled job reads as "completed", and
  // its monthly "0 9 1 * *" has no label of its own and shows as "Custom schedule".
  EXPECT_EQ(json::dump(rows[2]),
            R"({"id":"job-r","title":"Pay rent","kind":"recurring","fireAt":"2099-01-01T09:00:00Z","recurrence":"Custom schedule","channel":"push","status":"completed","sources":[],"fireCount":0})");
}

}  // namespace
}  // namespace tallowmere::test
