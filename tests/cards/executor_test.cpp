// The approval executor's kinds: refusals, reminder and scheduled-job cards,
// and the reminder event's end time.
#include <gtest/gtest.h>

#include "cards/calendar_event.h"
#include "cards/cron_jobs.h"
#include "cards/executor.h"
#include "cards_fixture.h"
#include "platform/sim/wall_alarm_sim.h"
#include "reminders/reminders.h"
#include "support/closing_listener.h"

namespace tallowmere::cards {
namespace {

using nlohmann::json;
using test::Reply;

// Calls the approval executor directly, one card kind at a time, along with the cron job and
// reminder time helpers it builds on. The executor returns a status and changes the payload in
// place, setting errorMessage and, for a scheduled job, jobId. Local reminders go to a scheduler
// that shares the fixture's virtual clock, while jobs go to the fake service over HTTP. Many
// checks count requests, because a refusal must send nothing and a repeated create could make a
// second job.
class Executor : public test::CardsFixture {
 protected:
  // This initializer may use data and clock because base class members are constructed before
  // those of the derived class.
  std::shared_ptr<reminders::Reminders> scheduler = reminders::Reminders::create(
      {.file = data.path() / "reminders.json",
       .clock = clock,
       .alarms = std::make_shared<platform::sim::VirtualWallAlarms>(clock)});
};

TEST_F(Executor, RefusedKindsSendNothingAndKeepTheKindAsWritten) {
  // Kinds are matched exactly, so a capital letter or a leading space makes one unknown.
  // save_skill_proposal is refused here although resolve_proposal does apply it.
  const struct {
    std::string kind;
    std::string error;
  } cases[] = {
      {"Cron", "Can't apply a 'Cron' proposal."},
      {" cron", "Can't apply a ' cron' proposal."},
      {"save_skill_proposal", "Can't apply a 'save_skill_proposal' proposal."},
      {"", "Can't apply a '' proposal."},
      {"email", "Use Send on the draft card to deliver this message."},
      {"slackProposal", "Use Send on the draft card to deliver this message."},
      {"vault_request", "This card uses its own approval path — approve it from the card."},
      {"integration_write", "This card uses its own approval path — approve it from the card."},
      {"connect_integration", "This card uses its own approval path — approve it from the card."},
  };
  for (const auto& tc : cases) {
    json payload = {{"keep", 1}, {"status", "pending"}};
    EXPECT_EQ(execute_approved_proposal(*client(), tc.kind, payload, scheduler.get()), CardStatus::failed);
    // The status field stays "pending": the executor only returns the outcome, and writing it into
    // the card is left to the caller.
    EXPECT_EQ(payload, (json{{"keep", 1}, {"status", "pending"}, {"errorMessage", tc.error}})) << tc.kind;
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Executor, ReminderCardsByChannel) {
  // The virtual clock stands at 2023-11-14T22:13:20Z.
  const std::string future = "2030-01-01T09:00:00Z";
  struct Case {
    json payload;
    bool with_scheduler;
    json error;  // null: applied
  };
  // A missing channel, a blank one and "apple_reminders" all mean the local scheduler; the blank
  // row shows it by failing when there is none. Other channels must match exactly, so " push" and
  // "Calendar" are unknown. A message that is not a string counts as missing.
  const Case cases[] = {
      {{{"whenIso", future}, {"message", " Call Sam "}}, true, nullptr},
      {{{"whenIso", future}, {"message", "x"}, {"channel", "apple_reminders"}}, true, nullptr},
      {{{"whenIso", future}, {"message", "x"}, {"channel", "  "}}, false, "Reminders aren't available right now."},
      {{{"whenIso", " "}, {"message", "x"}}, true, "Missing when or message."},
      {{{"whenIso", future}, {"message", 5}}, true, "Missing when or message."},
      {{{"whenIso", "2001-01-01T00:00:00Z"}, {"message", "x"}}, true, "That time is already in the past."},
      {{{"whenIso", "tomorrow"}, {"message", "x"}}, true, "Couldn't read the reminder time."},
      {{{"whenIso", future}, {"message", "x"}, {"channel", " push"}}, true, "Unknown reminder channel ' push'."},
      {{{"whenIso", future}, {"message", "x"}, {"channel", "Calendar"}}, true, "Unknown reminder channel 'Calendar'."},
      {{{"whenIso", future}, {"message", "x"}, {"channel", "slack"}}, true, "Unknown reminder channel 'slack'."},
      {{{"whenIso", future}, {"message", "x"}, {"channel", "imessage"}}, true,
       "iMessage reminders aren't supported on Windows."},
      {{{"whenIso", future}, {"message", "x"}, {"channel", "calendar"}}, true,
       "Google sign-in expired — reconnect in the dashboard."},
  };
  std::size_t created = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    json payload = tc.payload;
    const auto status =
        execute_approved_proposal(*client(), "reminderProposal", payload, tc.with_scheduler ? scheduler.get() : nullptr);
    EXPECT_EQ(status, tc.error.is_null() ? CardStatus::applied : CardStatus::failed);
    EXPECT_EQ(payload["errorMessage"], tc.error);
    // Adds one for each applied row, which gives the number of reminders the scheduler must hold.
    created += tc.error.is_null();
  }
  auto reminders = scheduler->snapshot_one_off();
  ASSERT_EQ(reminders.size(), created);
  // Both reminders fire at the same moment, so their order is not relied on: "Call Sam", trimmed,
  // may be in either place.
  const bool sam_is_first = reminders[0].body == "Call Sam";
  EXPECT_EQ(reminders[sam_is_first ? 0 : 1].body, "Call Sam");
  // 2030-01-01T00:00:00Z is 1893456000, and nine hours add 32400.
  EXPECT_EQ(reminders[0].fire_epoch, 1'893'488'400u);
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Executor, ScheduledJobCardsCreateOrRedefine) {
  struct Case {
    json payload;
    std::vector<Reply> scripted;
    json error;  // null: applied
    std::size_t requests;
  };
  // The two spaces in the schedule are deliberate: they must reach the service unchanged.
  const json card = {{"name", " Digest "}, {"schedule", "0  9 * * 1-5"}, {"prompt", "Summarise"}};
  // A schedule needs five fields, so "0 9 * *" with four is refused before sending. A targetJobId
  // that is not a string counts as none and the card creates a job. job-1 exists because the first
  // row made it; redefining it can be repeated without adding a job, so two 503 replies lead to
  // three requests. A 201 without a job_id is a failure.
  const Case cases[] = {
      {card, {}, nullptr, 1},
      {with(card, {{"schedule", "0 9 * *"}}), {}, "'0 9 * *' isn't a valid schedule.", 0},
      {with(card, {{"prompt", ""}}), {}, "Need a name, schedule, and prompt.", 0},
      {with(card, {{"targetJobId", 12}}), {}, nullptr, 1},
      {with(card, {{"targetJobId", "job-404"}}), {}, "Couldn't save: http 404: {\"error\":\"no such job\"}", 1},
      {with(card, {{"targetJobId", "job-1"}}), {Reply::text(503, "a"), Reply::text(503, "b")}, nullptr, 3},
      // A create is not retried on a status.
      {card, {Reply::text(503, "busy")}, "Couldn't save: http 503: busy", 1},
      {card, {Reply::empty(201)}, "Couldn't save: decode: missing job_id", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    // Resets the service's log between rows, while the jobs live in cards_api and stay for the
    // rows that follow.
    svc.clear();
    for (const auto& r : tc.scripted) svc.enqueue("POST", "/v1/internal/cron-job", r);
    json payload = tc.payload;
    const auto status = execute_approved_proposal(*client(), "cron", payload, nullptr);
    EXPECT_EQ(status, tc.error.is_null() ? CardStatus::applied : CardStatus::failed);
    EXPECT_EQ(payload["errorMessage"], tc.error);
    EXPECT_EQ(requests_to("/v1/internal/cron-job"), tc.requests);
    if (tc.error.is_null()) {
      // A successful create or redefinition leaves the job's id in the card.
      EXPECT_TRUE(payload["jobId"].is_string());
    }
  }
  // The first create: trimmed fields, the schedule as written, "UTC".
  ASSERT_FALSE(cards_api->cron_jobs().empty());
  // The later job-1 row redefined this job from the same card, so its content still matches the
  // first create.
  EXPECT_EQ(cards_api->cron_jobs()[0],
            (json{{"name", "Digest"}, {"cron_expr", "0  9 * * 1-5"}, {"timezone", "UTC"}, {"prompt", "Summarise"},
                  {"enabled", true}, {"job_id", "job-1"}}));
}

TEST_F(Executor, CronCreateIsSentASecondTimeOnlyAfterARetryableFailure) {
  // No reply at all is not a failure worth a second create; a status is
  // never retried.
  const struct {
    // A dropped connection does not tell whether the service already handled the request, so a
    // second create could leave two jobs.
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::dropped(), "error sending request for url (" + svc.base_url() + "/v1/internal/cron-job)"},
      {Reply::text(502, "gateway"), "http 502: gateway"},
  };
  for (const auto& tc : cases) {
    svc.clear();
    svc.enqueue("POST", "/v1/internal/cron-job", tc.reply);
    auto id = create_cron_job(*client(), "n", "* * * * *", "UTC", "p", true);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(backend::backend_error_to_string(id.error()), tc.error);
    EXPECT_EQ(requests_to("/v1/internal/cron-job"), 1u);
  }

  // A TLS handshake cut short is a connection failure: the create goes out
  // a second time, at once, and no third time.
  test::ClosingListener listener;
  const auto sleeps_before = clock->sleeps().size();
  // The second argument replaces the contacts base, which is the one cron jobs are sent to.
  auto refused = create_cron_job(*client(std::nullopt, "https://" + listener.host_and_port()), "n", "* * * * *",
                                 "UTC", "p", true);
  ASSERT_FALSE(refused.has_value());
  // The failure must be marked as one of connecting, because that is what permits the second try:
  // no request can have been handled yet.
  EXPECT_TRUE(refused.error().transport && refused.error().transport->is_connect());
  EXPECT_EQ(listener.connections(), 2u);
  // No new sleep was recorded, so the second try followed without a delay.
  EXPECT_EQ(clock->sleeps().size(), sleeps_before);

  // An error body is kept to its first 512 characters.
  svc.clear();
  svc.enqueue("POST", "/v1/internal/cron-job", Reply::text(400, std::string(2000, 'e')));
  auto long_error = create_cron_job(*client(), "n", "* * * * *", "UTC", "p", true);
  ASSERT_FALSE(long_error.has_value());
  // 2000 characters are cut to 512, which bounds the error text a card can end up showing.
  EXPECT_EQ(long_error.error().body, std::string(512, 'e'));
}

TEST_F(Executor, ReminderEventEndsFifteenMinutesLater) {
  // The result is the start converted to UTC plus 15 minutes: 09:00 at +01:00 is 08:00Z, giving
  // 08:15Z. A time without an offset is read as UTC and fractions of a second are dropped. 30
  // February rolls over to 2 March. An offset of +14:30 is accepted and +15:00 is not. A bare
  // date, hour 24, a lowercase "t" and a year too large for an integer give no result.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"2025-03-10T09:00:00+01:00", "2025-03-10T08:15:00Z"},
      {"2025-03-10 23:50:00Z", "2025-03-11T00:05:00Z"},
      {"2025-03-10T09:00", "2025-03-10T09:15:00Z"},
      {"2025-03-10T09:00:00.750-0530", "2025-03-10T14:45:00Z"},
      {"2025-02-30T10:00:00Z", "2025-03-02T10:15:00Z"},
      {"2025-03-10T09:00:00+14:30", "2025-03-09T18:45:00Z"},
      {"1969-12-31T23:50:00Z", "1970-01-01T00:05:00Z"},
      {"2025-03-10", std::nullopt},
      {"2025-03-10T24:00:00Z", std::nullopt},
      {"2025-03-10t09:00:00Z", std::nullopt},
      {"2025-03-10T09:00:00+15:00", std::nullopt},
      {"2025-03-10-01T09:00:00Z", std::nullopt},
      {"99999999999999999999-01-01T00:00Z", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_when_iso(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace tallowmere::cards
