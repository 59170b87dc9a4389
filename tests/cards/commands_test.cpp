// Applying, rejecting and editing cards, the skill save, the sending account
// and task completion.
#include <gtest/gtest.h>

#include <regex>

#include "cards/commands.h"
#include "cards/skills.h"
#include "cards_fixture.h"
#include "chat/index.h"

namespace tallowmere::cards {
namespace {

using nlohmann::json;
using test::Reply;

// Tests the commands a user's action on a card leads to: apply, reject, edit, choose the sending
// account and mark a task done. Each finds the card, changes its payload and posts the row back,
// so most checks read the last write-back through written_payload(). Applying a card also makes
// its effect, such as a saved skill or a scheduled job, before the write-back. A failed effect is
// recorded in the card and the call still succeeds; an error is returned when the card can't be
// found or the write-back fails.
class CardCommands : public test::CardsFixture {
 protected:
  // Gives the id alone, so session, payload and kind must come from the index.
  CardRef ref(std::string id) { return CardRef{std::move(id), std::nullopt, std::nullopt, std::nullopt}; }
};

TEST_F(CardCommands, SkillCardsAreSavedOnceAndTheOutcomeWrittenBack) {
  // The "create" row uses up the one allowed skill, and the later "limit" row relies on that; the
  // order of the rows matters.
  cards_api->set_skill_limit(1);
  const json skill = {{"name", "Standup"},
                      {"description", "Daily notes"},
                      {"instructions", "Summarise"},
                      {"triggers", {"a", "", 3, "b"}},
                      {"errorMessage", "old failure"}};
  struct Case {
    std::string what;
    json payload;
    std::optional<Reply> scripted;
    std::string status;
    json error;  // the errorMessage written
    std::size_t skill_requests;
  };
  // A targetSkillId that is blank or not a string counts as none, so those rows create a skill. "
  // sk/1 " is trimmed and leads to an update. The blank name is refused before any skill request,
  // hence the 0.
  const Case cases[] = {
      {"create", skill, std::nullopt, "applied", nullptr, 1},
      {"blank name", with(skill, {{"name", "   "}}), std::nullopt, "failed",
       "Name, description, and instructions are required.", 0},
      {"limit", with(skill, {{"targetSkillId", "  "}}), std::nullopt, "failed",
       "You've hit the per-account skill limit.", 1},
      {"create refused", with(skill, {{"targetSkillId", 7}}), Reply::text(400, "nope"), "failed",
       "Couldn't save skill: http 400: nope", 1},
      {"update", with(skill, {{"targetSkillId", " sk/1 "}}), Reply::empty(200), "applied", nullptr, 1},
      {"update 409", with(skill, {{"targetSkillId", "sk-2"}}), Reply::text(409, "busy"), "failed",
       "Couldn't update skill: http 409: busy", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    svc.clear();
    if (tc.scripted) {
      // The reply is queued on both routes because a row either updates with PATCH or creates with
      // POST.
      svc.enqueue("PATCH", "/chat/skills/*", *tc.scripted);
      svc.enqueue("POST", "/chat/skills", *tc.scripted);
    }
    const std::string id = index_card("save_skill_proposal", tc.payload.dump(), "sess-7");
    auto status = resolve_proposal(*client(), ref(id), nullptr);
    // A value is expected in the failed rows too: "failed" is the card's outcome, not an error of
    // the call.
    ASSERT_TRUE(status.has_value()) << backend::backend_error_to_string(status.error());
    EXPECT_EQ(*status, tc.status);
    std::size_t skill_requests = 0;
    // The prefix counts creates on /chat/skills as well as updates on /chat/skills/ plus an id,
    // but not the write-back.
    for (auto& r : svc.requests()) skill_requests += r.path.starts_with("/chat/skills");
    EXPECT_EQ(skill_requests, tc.skill_requests);
    json written = written_payload();
    EXPECT_EQ(written["status"], tc.status);
    EXPECT_EQ(written["errorMessage"], tc.error);
    if (tc.what == "create") {
      const auto body = svc.requests("POST", "/chat/skills").at(0).json();
      // The empty string and the number among the triggers are dropped and the order of the rest
      // is kept.
      EXPECT_EQ(body["triggers"], json({"a", "b"}));
      EXPECT_EQ(body["created_from_session_id"], "sess-7");
      EXPECT_EQ(body["created_at"], body["updated_at"]);
      EXPECT_EQ(written["savedSkillId"], body["id"]);
      // The new id is a lowercase version 4 UUID: the third group starts with 4 and the fourth
      // with 8, 9, a or b.
      EXPECT_TRUE(std::regex_match(written["savedSkillId"].get<std::string>(),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    }
    if (tc.what == "update") {
      // The update is the first request, as the write-back follows once the outcome is known.
      auto patch = svc.requests().at(0);
      EXPECT_EQ(patch.method, "PATCH");
      // The trimmed id is encoded as one path segment, while the card keeps it as plain "sk/1".
      EXPECT_EQ(patch.target, "/chat/skills/sk%2F1");
      EXPECT_EQ(written["savedSkillId"], "sk/1");
      // The id is already in the path, and the session a skill came from is sent only when it is
      // created.
      EXPECT_FALSE(patch.json().contains("id"));
      EXPECT_FALSE(patch.json().contains("created_from_session_id"));
    }
  }
}

TEST_F(CardCommands, SkillClientRetriesButNotPastTheLimitOrABlankId) {
  auto c = client();
  SkillInput skill = new_skill_record(*c, "n", "d", "i", {}, std::nullopt);
  svc.enqueue("POST", "/chat/skills", Reply::text(503, "x"));
  svc.enqueue("POST", "/chat/skills", Reply::text(503, "y"));
  ASSERT_TRUE(create_skill_remote(*c, skill).has_value());
  // Two scripted 503 replies and then the fake's own answer make three requests.
  EXPECT_EQ(requests_to("/chat/skills"), 3u);
  // Without a session the key is left out of the body, not sent as null.
  EXPECT_FALSE(svc.requests().back().json().contains("created_from_session_id"));

  svc.clear();
  skill.id = "   ";
  // The blank id is caught before a request is built, so nothing reaches the service.
  auto blank = update_skill_remote(*c, skill);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(backend::backend_error_to_string(blank.error()), "decode: skill id required for update");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(CardCommands, ApplyRejectsOnlyForLocateOrWriteBackFailures) {
  // Not indexed: nothing is sent.
  auto missing = resolve_proposal(*client(), ref("ghost-card"), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(backend::backend_error_to_string(missing.error()), "decode: unknown message ghost-card");
  EXPECT_EQ(svc.request_count(), 0u);

  // The effect is made once even though the write-back then fails.
  const std::string id = index_card("cron", R"({"name":"n","schedule":"0 9 * * 1","prompt":"p"})");
  svc.enqueue("POST", "/chat/sessions/s1/messages", Reply::text(403, "denied"));
  auto failed = resolve_proposal(*client(), ref(id), nullptr);
  // The job exists by now, yet the call returns the write-back's error, and the index keeps the
  // payload without a status.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(backend::backend_error_to_string(failed.error()), "http 403: denied");
  EXPECT_EQ(requests_to("/v1/internal/cron-job"), 1u);
  EXPECT_EQ(cards_api->cron_jobs().size(), 1u);
  EXPECT_EQ(chat::lookup_indexed_message(id)->payload_json, R"({"name":"n","schedule":"0 9 * * 1","prompt":"p"})");
}

TEST_F(CardCommands, RejectEditAndSendingAccount) {
  const std::string picker = index_card("replyTargetPicker", R"({"status":"pending","errorMessage":"x"})");
  ASSERT_TRUE(reject_proposal(*client(), ref(picker)).has_value());
  // Rejecting a replyTargetPicker gives "dismissed", other cards "rejected". The remaining fields,
  // an old errorMessage included, are kept.
  EXPECT_EQ(written_payload(), (json{{"status", "dismissed"}, {"errorMessage", "x"}}));
  // The kind is not taken from the index when the card comes with the call.
  ASSERT_TRUE(reject_proposal(*client(), CardRef{picker, "s1", "null", std::nullopt}).has_value());
  EXPECT_EQ(written_payload(), (json{{"status", "rejected"}}));
  EXPECT_EQ(write_backs().back().json()["kind"], "");

  const std::string draft = index_card("emailProposal", R"({"body":"old","placeholderUnfilled":true,"to":"a"})");
  ASSERT_TRUE(update_proposal_body(*client(), ref(draft), "new text").has_value());
  // Editing the body also removes placeholderUnfilled, and the other fields stay.
  EXPECT_EQ(written_payload(), (json{{"body", "new text"}, {"to", "a"}}));

  const std::string skill = index_card("save_skill_proposal", R"({"name":"a","description":"d"})");
  // For a skill card the text is a JSON object whose known fields replace the card's. "body" is
  // not one of them, and the new name is taken without checking that it is a string.
  ASSERT_TRUE(update_proposal_body(*client(), ref(skill), R"({"name":["x"],"body":"ignored"})").has_value());
  EXPECT_EQ(written_payload(), (json{{"name", {"x"}}, {"description", "d"}}));
  // Text that is not JSON leaves the card as it was and still counts as success.
  ASSERT_TRUE(update_proposal_body(*client(), ref(skill), "not json").has_value());
  EXPECT_EQ(written_payload(), (json{{"name", {"x"}}, {"description", "d"}}));

  // The account key is trimmed, and a blank address is stored as null.
  ASSERT_TRUE(set_email_from_account(*client(), draft, "  work  ", "   ").has_value());
  EXPECT_EQ(written_payload()["fromAccountKey"], "work");
  EXPECT_EQ(written_payload()["fromAccountEmail"], nullptr);
  auto unindexed = set_email_from_account(*client(), "not-indexed", "k", std::nullopt);
  ASSERT_FALSE(unindexed.has_value());
  EXPECT_EQ(backend::backend_error_to_string(unindexed.error()), "decode: unknown message not-indexed");
}

TEST_F(CardCommands, TaskCompletionIsWrittenWhereTheKindKeepsIt) {
  clock->set(Clock::WallTime{std::chrono::milliseconds{1'741'597'200'000}});
  const std::string now = "2025-03-10T09:00:00.000Z";
  struct Case {
    std::string kind;
    json payload;
    bool complete;
    json written;  // null: nothing written back
  };
  // Drafts and messages keep completedAt inside taskMeta, and only if that is already an object; a
  // personal_task keeps it at the top level. Undoing completion writes null and keeps the key. The
  // remaining rows have nowhere to store it, so the call succeeds without sending anything.
  const Case cases[] = {
      {"draft", {{"taskMeta", {{"x", 1}}}, {"status", "pending"}}, true,
       {{"taskMeta", {{"x", 1}, {"completedAt", now}}}, {"status", "pending"}}},
      {"slackProposal", {{"taskMeta", {{"completedAt", now}}}}, false, {{"taskMeta", {{"completedAt", nullptr}}}}},
      {"emailProposal", {{"to", "a"}}, true, nullptr},
      {"draft", {{"taskMeta", "text"}}, true, nullptr},
      {"personal_task", json::object(), true, {{"completedAt", now}}},
      {"calendar", json::object(), true, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.payload.dump());
    svc.clear();
    const std::string id = index_card(tc.kind, tc.payload.dump());
    ASSERT_TRUE(set_task_completed_at(*client(), ref(id), tc.complete).has_value());
    if (tc.written.is_null()) {
      EXPECT_EQ(svc.request_count(), 0u);
    } else {
      EXPECT_EQ(written_payload(), tc.written);
    }
  }
  // A card with a 10 MB field is carried whole.
  svc.clear();
  const std::string big(10 * 1024 * 1024, 'x');
  const std::string big_card = index_card("personal_task", json{{"notes", big}}.dump());
  ASSERT_TRUE(set_task_completed_at(*client(), ref(big_card), true).has_value());
  // Only the length is compared, and get_ref reads the string without another copy.
  EXPECT_EQ(written_payload()["notes"].get_ref<const std::string&>().size(), big.size());

  // A card passed whole without a kind is no task.
  svc.clear();
  // With session and payload both given the index is not asked, so the kind stays unknown.
  ASSERT_TRUE(set_task_completed_at(*client(), CardRef{"x", "s1", "{}", std::nullopt}, true).has_value());
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::cards
