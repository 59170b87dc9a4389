// Scheduled jobs, automations, alias seeding and skills through
// `tallowmere --headless` against the fake service: each command's answer
// and the requests it sent, in order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_cards.h"
#include "support/routes_chat.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Runs one signed-in driver process per test against a fake TLS service and checks both sides:
// what a command answers and what reaches the service. SetUp starts the service, installs its
// routes, writes the endpoints file, launches the driver and signs in. Table tests hand Steps to
// run(), which clears the request log before each command and compares the answer and the filtered
// requests afterwards. Steps share the state of the service and the driver, so their order
// matters: a job created in one row is updated, run and deleted by later rows.
class HeadlessJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test meets a half-prepared
    // service.
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc);
    chat_api.install(svc);
    FakeCardServices::install(services, svc);
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files.path() / "endpoints.json").has_value());
    // The endpoints file must exist by now, because its path goes to the driver as an argument.
    // The spaces around the zone are deliberate input: the seeding test expects a plain
    // "Europe/Berlin" in its request.
    session = std::make_unique<HeadlessSession>(
        std::vector<std::string>{"--endpoints", (files.path() / "endpoints.json").string()},
        ChildProcess::Env{{"TZ", " Europe/Berlin "}});
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
    // Sign-in sends requests of its own; clearing here keeps them out of what a test reads from
    // the service.
    svc.clear();
  }

  struct Step {
    std::string cmd;
    OrderedJson args;
    std::string answer;                 // "ok" or "err" value, compact
    // Filled from the paths that run() lets through. An empty list is a check too: it demands that
    // the command is settled without such a request.
    std::vector<std::string> requests;  // "METHOD path body" of every request after sign-in
  };

  // Each step is a full round trip, so the state left by one row is the starting point of the
  // next. Failures are EXPECTs, so the remaining rows still run after a mismatch.
  void run(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.cmd + " " + json::dump(step.args));
      svc.clear();
      OrderedJson answer = session->call(step.cmd, step.args);
      // An answer carries either "ok" or "err", and both are compared as dumped JSON. A string
      // therefore keeps its quotes in the tables, while a command without a result shows as the
      // bare word null.
      EXPECT_EQ(answer.contains("ok") ? json::dump(answer["ok"]) : json::dump(answer["err"]), step.answer);
      std::vector<std::string> sent;
      for (const auto& r : svc.requests()) {
        // Only this area's requests: background work of the program (a wake
        // probe, client logs) may reach the service meanwhile.
        if (!r.path.starts_with("/chat/skills") && !r.path.starts_with("/v1/internal/") &&
            !r.path.starts_with("/v1/tools/")) {
          continue;
        }
        // The body is added with a space only when there is one, so a GET row ends right after its
        // target.
        sent.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
      }
      // Comparing whole vectors catches a missing, an extra and a reordered request alike.
      EXPECT_EQ(sent, step.requests);
    }
  }

  // Builds a complete job row in the service's own key style. For example, job("job-x") gets the
  // name "Job job-x" and the session "s-job-x".
  static nlohmann::json job(std::string id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {{"job_id", id},         {"name", "Job " + id}, {"cron_expr", "0 9 * * *"},
                        {"timezone", "UTC"},     {"prompt", "p"},       {"enabled", true},
                        {"session_id", "s-" + id}, {"created_at", "2026-01-01T00:00:00Z"}};
    // Keys in extra overwrite the defaults or are added to them, which is how a test gives
    // "enabled" the wrong type or slips in an unknown key.
    j.update(extra);
    return j;
  }

  FakeService svc;
  FakeChatApi chat_api;
  std::shared_ptr<FakeCardServices> services = std::make_shared<FakeCardServices>();
  TempDir files;
  // Declared last and so destroyed first: the driver is gone before the temporary folder and the
  // service it talks to.
  std::unique_ptr<HeadlessSession> session;
};

// Every cron command posts to this one path and the "action" in the body tells them apart. The
// trailing space matches the separator that run() puts before a body.
constexpr const char* k_cron = "POST /v1/internal/cron-job ";

TEST_F(HeadlessJobs, ScheduledJobCommands) {
  // Three things to follow into the listing: "featured" passes through, a null "customized" comes
  // out as false, and the unknown "extra" is left out.
  services->add_cron_job(job("job-a", {{"featured", true}, {"customized", nullptr}, {"extra", 1}}));
  // "enabled" is a string here, not a boolean. The listing must skip this row and still return
  // job-a.
  services->add_cron_job(job("job-bad", {{"enabled", "yes"}}));
  // A blank name and a schedule without exactly five fields are refused before a request goes out.
  // Only the field count matters here: " 61\t25 * * MON " has five, so it is sent despite its
  // out-of-range numbers, trimmed outside but with its inner tab kept. A blank timezone becomes
  // UTC on create, whereas update and reset pass empty texts on as they are. The id "job-1"
  // returned by create is used by all rows after it, and the second delete shows how a service
  // error is passed through.
  run({
      {"cron_list", {}, R"([{"id":"job-a","name":"Job job-a","cronExpr":"0 9 * * *","timezone":"UTC","prompt":"p","enabled":true,"sessionId":"s-job-a","lastRunAt":null,"lastStatus":null,"lastRunResult":null,"lastRunError":null,"createdAt":"2026-01-01T00:00:00Z","featured":true,"runKind":null,"nextFireAt":null,"customized":false}])",
       {std::string(k_cron) + R"({"action":"list"})"}},
      {"cron_create", {{"name", "  "}, {"cronExpr", "x"}, {"timezone", ""}, {"prompt", ""}, {"enabled", true}},
       R"("The scheduled job needs a name.")", {}},
      {"cron_create", {{"name", "n"}, {"cronExpr", "0 9 * * * *"}, {"timezone", ""}, {"prompt", ""}, {"enabled", true}},
       R"("That schedule isn't valid.")", {}},
      {"cron_create", {{"name", "n"}, {"cronExpr", "0\u00a09 * *"}, {"timezone", ""}, {"prompt", ""}, {"enabled", true}},
       R"("That schedule isn't valid.")", {}},
      {"cron_create",
       {{"name", " Digest "}, {"cronExpr", " 61\t25 * * MON "}, {"timezone", "  "}, {"prompt", " Sum up "}, {"enabled", false}},
       R"("job-1")",
       {std::string(k_cron) + R"({"action":"create","cron_expr":"61\t25 * * MON","enabled":false,"name":"Digest","prompt":"Sum up","timezone":"UTC"})"}},
      {"cron_update", {{"jobId", "job-1"}, {"name", ""}, {"cronExpr", "*/5 * * * *"}, {"timezone", ""}, {"prompt", "q"}},
       "null",
       {std::string(k_cron) + R"({"action":"update","cron_expr":"*/5 * * * *","job_id":"job-1","name":"","prompt":"q","timezone":""})"}},
      {"cron_set_enabled", {{"jobId", "job-1"}, {"enabled", true}}, "null",
       {std::string(k_cron) + R"({"action":"update","enabled":true,"job_id":"job-1"})"}},
      {"cron_run_now", {{"jobId", "job-1"}}, "null", {std::string(k_cron) + R"({"action":"run_now","job_id":"job-1"})"}},
      {"cron_reset", {{"jobId", "job-1"}, {"timezone", ""}}, "null",
       {std::string(k_cron) + R"({"action":"reset","job_id":"job-1","timezone":""})"}},
      {"cron_delete", {{"jobId", "job-1"}}, "null", {std::string(k_cron) + R"({"action":"delete","job_id":"job-1"})"}},
      {"cron_delete", {{"jobId", "job-1"}}, R"("http 404: {\"error\":\"no such job\"}")",
       {std::string(k_cron) + R"({"action":"delete","job_id":"job-1"})"}},
  });
}

TEST_F(HeadlessJobs, DailyCatchupIsSeededOnceThenSwitched) {
  const std::string seed = R"(POST /v1/internal/seed-defaults {"timezone":"Europe/Berlin"})";
  // Ids are case-sensitive: "Daily-catchup" resolves to null and sends nothing. The right id finds
  // no job in the first list, so the driver seeds, lists again and updates the job it now finds.
  // "inbox-zero" switches that same job-1, and seed_defaults forwards its empty timezone instead
  // of filling in the local one.
  run({
      {"set_automation_enabled", {{"automationId", "Daily-catchup"}, {"enabled", true}}, "null", {}},
      {"set_automation_enabled", {{"automationId", "daily-catchup"}, {"enabled", true}}, "null",
       {std::string(k_cron) + R"({"action":"list"})", seed, std::string(k_cron) + R"({"action":"list"})",
        std::string(k_cron) + R"({"action":"update","enabled":true,"job_id":"job-1"})"}},
      // Found now: no second seeding.
      {"set_automation_enabled", {{"automationId", "inbox-zero"}, {"enabled", false}}, "null",
       {std::string(k_cron) + R"({"action":"list"})",
        std::string(k_cron) + R"({"action":"update","enabled":false,"job_id":"job-1"})"}},
      {"seed_defaults", {{"timezone", ""}}, "null", {R"(POST /v1/internal/seed-defaults {"timezone":""})"}},
  });
  // From here a seed request succeeds without producing the catch-up job, so the second listing
  // comes back without it as well.
  services->set_seed_creates_catchup(false);
  // An unrelated job makes the list non-empty, so the error below has to come from finding no
  // match rather than from an empty list.
  services->add_cron_job(job("job-x"));
  // Deleting job-1 first puts the service back to having no catch-up job. The switch then lists,
  // seeds and lists once more, and gives up with an error instead of seeding again or sending an
  // update.
  run({{"cron_delete", {{"jobId", "job-1"}}, "null", {std::string(k_cron) + R"({"action":"delete","job_id":"job-1"})"}},
       {"set_automation_enabled", {{"automationId", "daily-catchup"}, {"enabled", true}},
        R"("Daily Catchup hasn't been provisioned yet.")",
        {std::string(k_cron) + R"({"action":"list"})", seed, std::string(k_cron) + R"({"action":"list"})"}}});
}

TEST_F(HeadlessJobs, RosterAliasesAreRememberedWithTheAccessToken) {
  // The first seed has padded texts, the second names the same contact and is also marked top, and
  // the third has a blank contact id.
  const OrderedJson seeds = OrderedJson::array({
      {{"query", " boss "}, {"channel", " slack "}, {"contactId", " c1 "}, {"topTallowmere", true}},
      {{"query", "Ann"}, {"channel", "email"}, {"contactId", "c1"}, {"displayName", " Ann B "}, {"topTallowmere", true}},
      {{"query", "x"}, {"channel", "slack"}, {"contactId", "  "}, {"topTallowmere", true}},
  });
  // Query, channel and contact id are trimmed, but " Ann B " is sent with its spaces. Only the
  // first seed is followed by the two preference requests; the second adds just its alias, and the
  // third sends nothing.
  run({{"seed_roster_aliases", {{"seeds", seeds}}, "null",
        {R"(POST /v1/tools/remember {"action":"remember_alias","channel":"slack","contact_id":"c1","display_name":"","query":"boss"})",
         R"(POST /v1/tools/remember {"action":"set_preference","contact_id":"c1","key":"is_top_delegate","value":"1"})",
         R"(POST /v1/tools/remember {"action":"set_preference","contact_id":"c1","key":"top_delegate_channel","value":"slack"})",
         R"(POST /v1/tools/remember {"action":"remember_alias","channel":"email","contact_id":"c1","display_name":" Ann B ","query":"Ann"})"}}});
  ASSERT_FALSE(services->memories().empty());
}

TEST_F(HeadlessJobs, SkillsAndPairedAutomations) {
  // A null name makes this skill unreadable: skills_list leaves it out, yet it stays in the
  // service and counts in the sizes checked further down.
  services->add_skill({{"id", "s-bad"}, {"name", nullptr}, {"created_at", "t"}, {"updated_at", "t"}});
  // Create trims the name and drops blank triggers, so {" daily ", "", "  "} becomes ["daily"].
  // Update checks the id before the name, as the row with both blank shows, and sends omitted
  // fields as empty, which wipes the "daily" trigger. The slash in "a/b" must be escaped to %2F,
  // or the id would split into two path segments.
  run({
      {"skills_create", {{"skill", {{"id", "s1"}, {"name", "  "}}}}, R"("A skill needs a name.")", {}},
      {"skills_create",
       {{"skill", {{"id", "s1"}, {"name", " Standup "}, {"triggers", {" daily ", "", "  "}}, {"createdAt", "c"}, {"updatedAt", "u"}}}},
       "true",
       {R"(POST /chat/skills {"created_at":"c","description":"","id":"s1","instructions":"","name":"Standup","triggers":["daily"],"updated_at":"u"})"}},
      {"skills_update", {{"skill", {{"id", " "}, {"name", ""}}}}, R"("Missing skill id.")", {}},
      {"skills_update", {{"skill", {{"id", "s1"}, {"name", "Standup"}, {"updatedAt", "u2"}}}}, "true",
       {R"(PATCH /chat/skills/s1 {"description":"","instructions":"","name":"Standup","triggers":[],"updated_at":"u2"})"}},
      {"skills_list", {}, R"([{"id":"s1","name":"Standup","description":"","instructions":"","triggers":[],"useCount":0,"lastUsedAt":null,"createdAt":"c","updatedAt":"u2","createdFromSessionId":null}])",
       {"GET /chat/skills"}},
      {"skills_delete", {{"id", "a/b"}}, "true", {"DELETE /chat/skills/a%2Fb"}},
      {"skills_delete", {{"id", "  "}}, R"("decode: skill id required for delete")", {}},
  });

  // A paired automation: job and skill linked, then both removed.
  services->set_skill_limit(100);
  svc.clear();
  OrderedJson enabled = session->call("skills_enable_suggestion",
                                      OrderedJson{{"id", "weekly-review"}, {"marker", "auto:weekly"}, {"defaultCron", " 0 9 * * 1 "}});
  // Fatal on failure, because the lines below read the last skill and the last job without
  // checking that they exist.
  ASSERT_EQ(json::dump(enabled["ok"]), "true") << json::dump(enabled);
  auto skills = services->skills();
  ASSERT_EQ(skills.size(), 3u);  // the unreadable one, Standup, and the new one
  EXPECT_EQ(skills.back()["name"], "weekly-review");
  const std::string job_id = services->cron_jobs().back()["job_id"];
  // The second trigger is the link between the halves: it stores the job's id in the skill, so a
  // later disable can tell which job to delete.
  EXPECT_EQ(skills.back()["triggers"], nlohmann::json({"auto:weekly", "cron_job:" + job_id}));
  // The default schedule is passed on with its spaces, unlike the one given to cron_create.
  EXPECT_EQ(services->cron_jobs().back()["cron_expr"], " 0 9 * * 1 ");
  // No title was given, so the id stands in for the name, both here and in the skill.
  EXPECT_EQ(services->cron_jobs().back()["prompt"],
            "Apply the \"weekly-review\" automation now using your saved instructions for it.");
  EXPECT_EQ(services->cron_jobs().back()["timezone"], "Europe/Berlin");
  // On already: the list alone.
  run({{"skills_enable_suggestion", {{"id", "weekly-review"}, {"marker", "auto:weekly"}}, "true", {"GET /chat/skills"}}});
  // The job goes before the skill that holds its id. The skills variable is a copy taken while the
  // pair existed, so it can still supply the id for the expected path.
  run({{"skills_disable_suggestion", {{"id", "weekly-review"}, {"marker", "auto:weekly"}}, "true",
        {"GET /chat/skills", std::string(k_cron) + R"({"action":"delete","job_id":")" + job_id + R"("})",
         "DELETE /chat/skills/" + skills.back()["id"].get<std::string>()}}});
  EXPECT_TRUE(services->cron_jobs().empty());

  // The second half fails: the job goes again, the pair is never half made.
  services->set_skill_limit(1);
  svc.clear();
  // Two skills are left, the unreadable one and Standup, so a limit of 1 makes the service refuse
  // a third after the job has already been created.
  OrderedJson refused = session->call("skills_enable_suggestion",
                                      OrderedJson{{"id", "x"}, {"marker", "auto:x"}, {"defaultCron", "0 9 * * *"}, {"title", "X"}});
  // The caller sees the refusal of the skill, not the result of the clean-up that follows it.
  EXPECT_EQ(json::dump(refused["err"]), R"("http 409: {\"error\":\"skill_limit\"}")");
  EXPECT_TRUE(services->cron_jobs().empty());
  std::vector<std::string> sent;
  for (const auto& r : svc.requests()) {
    if (r.path.starts_with("/chat/skills") || r.path.starts_with("/v1/internal/")) sent.push_back(r.method + " " + r.path);
  }
  // The two cron-job posts are the create and the delete that undoes it; only method and path are
  // compared.
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /chat/skills", "POST /v1/internal/cron-job", "POST /chat/skills",
                                            "POST /v1/internal/cron-job"}));
}

TEST_F(HeadlessJobs, ASkillSuggestionIsDistilledIntoItsCardOrCarriesWhyNot) {
  const std::string card_id = "card-s";
  // The extra "keep" key in the payload is there to show that loading a suggestion merges into the
  // payload rather than replacing it.
  chat_api.put_message({{"id", card_id}, {"session_id", "thread-1"}, {"role", "assistant"}, {"body_plaintext", ""},
                        {"status", "sent"}, {"created_at", "2026-12-01T10:00:00.000Z"}, {"kind", "save_skill_proposal"},
                        {"payload_json", R"({"anchorMessageId":"","keep":1})"}});
  // The command below receives only a message id, yet its distill request names thread-1; listing
  // the thread first lets the driver learn about the card.
  ASSERT_TRUE(session->call("list_messages", OrderedJson{{"sessionId", "thread-1"}}).contains("ok"));

  svc.clear();
  OrderedJson loaded = session->call("load_skill_suggestion", OrderedJson{{"messageId", card_id}});
  ASSERT_TRUE(loaded.contains("ok")) << json::dump(loaded);
  // The card keeps its original creation time although its payload is rewritten.
  EXPECT_EQ(loaded["ok"]["createdAt"], "2026-12-01T10:00:00.000Z");
  EXPECT_EQ(loaded["ok"]["payloadJson"],
            R"({"anchorMessageId":"","description":"What the conversation taught","errorMessage":null,"instructions":"Do it the same way","keep":1,"name":"From thread-1","suggestionLoaded":true,"triggers":["same again"]})");
  std::vector<std::string> sent;
  for (const auto& r : svc.requests()) {
    // Forty characters hold the whole distill body, which has 25, but cut the longer message body,
    // so that one is checked by its beginning only.
    if (r.path.starts_with("/chat/")) sent.push_back(r.method + " " + r.target + " " + r.body.substr(0, 40));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(POST /chat/skills/distill {"session_id":"thread-1"})");
  EXPECT_TRUE(sent[1].starts_with("POST /chat/sessions/thread-1/messages")) << sent[1];

  // Out of credits: the reason travels in the card; the command resolves.
  svc.enqueue("POST", "/chat/skills/distill", Reply::json(402, {{"error", "out_of_credits"}}));
  // The queued 402 answers this call's distill request in place of the regular route.
  loaded = session->call("load_skill_suggestion", OrderedJson{{"messageId", card_id}});
  ASSERT_TRUE(loaded.contains("ok")) << json::dump(loaded);
  // payloadJson is a string that itself contains JSON, so it needs a second parse.
  const auto payload = nlohmann::json::parse(loaded["ok"]["payloadJson"].get<std::string>());
  EXPECT_EQ(payload["errorMessage"],
            "You're out of credits. Buy a credit pack or upgrade your plan from your account page — then try again.");
  EXPECT_EQ(payload["name"], "From thread-1") << "the earlier suggestion stays";

  // An unknown id is a real error, in contrast to the failed distillation above, which still
  // answers "ok".
  EXPECT_EQ(json::dump(session->call("load_skill_suggestion", OrderedJson{{"messageId", "nope"}})["err"]),
            R"("decode: unknown message nope")");
}

}  // namespace
}  // namespace tallowmere::test
