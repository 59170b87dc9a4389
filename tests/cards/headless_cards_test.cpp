// Card approvals through `tallowmere --headless` against the fake service:
// each kind sends exactly its request once, then writes the whole card back
// with sorted keys; failures are written into the card and the command
// still resolves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "headless_cards_fixture.h"
#include "support/routes_cards.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Cards are filed in a fake chat API, approved through commands to the headless program, and
// judged by what the fake service recorded. put_card empties the journal after filing, so the
// requests counted next belong to the approval: at most one effect, followed by the write-back of
// the card's row. The chat routes and the card services share the one service svc, which is why
// order and counts can be read from a single list. The card services also keep state, such as
// skills and connections, that adds up across the cards of a test.
class HeadlessCards : public HeadlessCardsBase {
 protected:
  // The base installs the chat routes that put_card and the write-back depend on, so its version
  // must still be called.
  void install_routes() override {
    HeadlessCardsBase::install_routes();
    FakeCardServices::install(card_services, svc);
  }

  // Sign-in traffic under /oauth2/ is not part of what a card does, so it is left out before
  // requests are counted.
  std::vector<RecordedRequest> except_sign_in() const {
    std::vector<RecordedRequest> out;
    for (auto& r : svc.requests()) {
      if (!r.path.starts_with("/oauth2/")) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<FakeCardServices> card_services = std::make_shared<FakeCardServices>();
};

TEST_F(HeadlessCards, EachKindSendsItsRequestOnceThenWritesTheCardBack) {
  struct Case {
    std::string what;
    std::string kind;
    nlohmann::json payload;
    std::string cmd;
    OrderedJson extra_args;
    // Compared as text, so key order and spacing count as well as the values.
    std::string answer;      // the compact "ok" value
    std::string effect;      // "METHOD path", or empty for none
    std::string effect_body;  // exact bytes; empty: not compared
    // Just these keys are compared; the card may hold others, such as the fields it was filed
    // with.
    nlohmann::json written;          // keys the write-back payload must hold
  };
  // Several rows show a value being normalised on its way out: " Digest " is trimmed, "post"
  // becomes "POST", and the text in bodyJson is parsed and sent as a JSON value. The connect row
  // gives neither a name nor authentication details, so the name falls back to the connection id
  // and a bearer header is filled in. A schedule of four fields fails before anything is sent, and
  // so does a GET offered as a write. Kinds are case-sensitive: "cron" is known and "Cron" is not.
  const Case cases[] = {
      {"scheduled job", "cronProposal",
       {{"name", " Digest "}, {"schedule", "0 9 * * 1"}, {"prompt", "Summarise the week"}}, "apply_proposal", {},
       R"("applied")", "POST /v1/internal/cron-job",
       R"({"action":"create","cron_expr":"0 9 * * 1","enabled":true,"name":"Digest","prompt":"Summarise the week","timezone":"UTC"})",
       {{"status", "applied"}, {"jobId", "job-1"}, {"errorMessage", nullptr}}},
      {"skill", "save_skill_proposal",
       {{"name", "Standup"}, {"description", "Notes"}, {"instructions", "Summarise"}, {"triggers", {"standup"}}},
       "apply_proposal", {}, R"("applied")", "POST /chat/skills", "", {{"status", "applied"}, {"errorMessage", nullptr}}},
      {"skill through save_skill", "text", {{"name", "A"}, {"description", "B"}, {"instructions", "C"}}, "save_skill",
       {}, R"("applied")", "POST /chat/skills", "", {{"status", "applied"}}},
      {"push reminder", "reminder", {{"whenIso", "2099-05-01T09:00:00Z"}, {"message", "Call Sam"}}, "apply_proposal",
       {}, R"("applied")", "", "", {{"status", "applied"}, {"errorMessage", nullptr}}},
      {"integration write", "integration_write",
       {{"connection", "crm"}, {"method", "post"}, {"path", "/notes"}, {"bodyJson", R"({"text":"hi"})"}},
       "apply_integration_write", {},
       R"({"status":"applied","responseStatus":200,"responseBody":"{\"echo\":{\"body\":{\"text\":\"hi\"},\"connection\":\"crm\",\"method\":\"POST\",\"path\":\"/notes\"},\"ok\":true}","errorMessage":null})",
       "POST /v1/integrations/write", R"({"body":{"text":"hi"},"connection":"crm","method":"POST","path":"/notes"})",
       {{"status", "applied"}, {"responseStatus", 200}, {"errorMessage", nullptr}}},
      {"connect", "connect_integration", {{"connectionId", "acme"}, {"host", "api.acme.test"}}, "connect_integration",
       {{"secret", "k-1"}}, R"({"status":"applied","errorMessage":null})", "POST /v1/integrations/connect",
       R"({"auth_kind":"header","auth_name":"Authorization","auth_template":"Bearer {secret}","connection_id":"acme","host":"api.acme.test","name":"acme","secret":"k-1"})",
       {{"status", "applied"}, {"errorMessage", nullptr}}},
      {"personal task", "personal_task", nlohmann::json::object(), "set_personal_task_complete", {{"complete", false}}, "null",
       "", "", {{"completedAt", nullptr}}},
      {"picker", "replyTargetPicker", {{"status", "pending"}}, "reject_proposal", {}, "null", "", "",
       {{"status", "dismissed"}}},
      // Failures are written into the card; the command resolves.
      {"bad schedule", "cron", {{"name", "n"}, {"schedule", "0 9 * *"}, {"prompt", "p"}}, "apply_proposal", {},
       R"("failed")", "", "", {{"status", "failed"}, {"errorMessage", "'0 9 * *' isn't a valid schedule."}}},
      {"write refused", "integration_write", {{"connection", "crm"}, {"method", "GET"}, {"path", "/x"}},
       "apply_integration_write", {},
       R"({"status":"failed","responseStatus":0,"responseBody":null,"errorMessage":"This write card is missing its connection, method, or path."})",
       "", "", {{"status", "failed"}, {"responseStatus", 0}}},
      {"draft", "email", {{"to", "a@example.com"}}, "apply_proposal", {}, R"("failed")", "", "",
       {{"status", "failed"}, {"errorMessage", "Use Send on the draft card to deliver this message."}}},
      {"own path", "vault_request", nlohmann::json::object(), "apply_proposal", {}, R"("failed")", "", "",
       {{"status", "failed"}, {"errorMessage", "This card uses its own approval path — approve it from the card."}}},
      {"unknown kind", "Cron", nlohmann::json::object(), "apply_proposal", {}, R"("failed")", "", "",
       {{"status", "failed"}, {"errorMessage", "Can't apply a 'Cron' proposal."}}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each row gets an id of its own, because all of them are filed in the same thread and the
    // same session.
    const std::string id = "card-" + std::to_string(n++);
    put_card(id, tc.kind, tc.payload);
    OrderedJson args = {{"messageId", id}};
    // The arguments a command needs beyond the message id, such as the secret for connecting,
    // travel in the call and not in the card.
    for (auto& [key, value] : tc.extra_args.items()) args[key] = value;
    OrderedJson answer = session->call(tc.cmd, args);
    ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
    EXPECT_EQ(json::dump(answer["ok"]), tc.answer);

    auto sent = except_sign_in();
    // The exact count is what proves "once": one request for the write-back, and one more before
    // it when the row names an effect. It is read straight after the answer, so the command may
    // not answer before the write-back has been made.
    ASSERT_EQ(sent.size(), tc.effect.empty() ? 1u : 2u);
    const RecordedRequest& row = sent.back();
    if (!tc.effect.empty()) {
      EXPECT_EQ(sent[0].method + " " + sent[0].path, tc.effect);
      EXPECT_TRUE(sent[0].bearer().has_value());
      // The effect and the write-back must carry the same token, so both are made as the same
      // signed-in user.
      EXPECT_EQ(sent[0].bearer(), row.bearer());
      if (!tc.effect_body.empty()) {
        EXPECT_EQ(sent[0].body, tc.effect_body);
      }
    }
    // The write-back: the whole row, compact, keys in byte order.
    EXPECT_EQ(row.method, "POST");
    // The thread id is "thread/1", and its slash must be escaped or it would split the path into
    // another segment.
    EXPECT_EQ(row.target, "/chat/sessions/thread%2F1/messages");
    const auto row_json = row.json();
    // Parsing and dumping again gives compact text with sorted keys, because nlohmann::json keeps
    // objects sorted. Equality therefore shows that the sent bytes already had that form.
    EXPECT_EQ(row.body, row_json.dump());
    EXPECT_EQ(row_json["id"], id);
    // save_skill treats every card as a skill card, and writes it back as one.
    EXPECT_EQ(row_json["kind"], tc.cmd == "save_skill" ? "save_skill_proposal" : tc.kind);
    EXPECT_EQ(row_json["created_at"], "2026-12-01T10:00:00.000Z");
    // The payload is JSON inside a JSON string, so it has to be parsed a second time and is held
    // to the same compact, sorted form.
    const std::string payload_text = row_json["payload_json"];
    const auto written = nlohmann::json::parse(payload_text);
    EXPECT_EQ(payload_text, written.dump());
    for (auto& [key, value] : tc.written.items()) EXPECT_EQ(written[key], value) << key;
    EXPECT_EQ(payload_text.find("k-1"), std::string::npos);  // a connect key stays out of the card
  }
  // What the service now holds.
  ASSERT_EQ(card_services->skills().size(), 2u);
  // Two rows saved a skill, one through apply_proposal and one through save_skill. The first must
  // remember the thread its card came from.
  EXPECT_EQ(card_services->skills()[0]["created_from_session_id"], k_session);
  EXPECT_EQ(card_services->connections().size(), 1u);
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessCards, BadCardsAndFailedWriteBacks) {
  // Not indexed: rejected, nothing sent.
  OrderedJson missing = session->call("apply_proposal", OrderedJson{{"messageId", "ghost"}});
  EXPECT_EQ(json::dump(missing["err"]), R"("decode: unknown message ghost")");
  // Payloads that cannot be cards: rejected before any effect.
  for (const char* payload : {R"({"a":1,"a":2})", "[1]", R"({"name":)"}) {
    // Here the session, payload and kind come with the call, so the card need not have been filed.
    // The three payloads are an object with a repeated key, an array and a text that breaks off.
    OrderedJson bad = session->call(
        "apply_proposal", OrderedJson{{"messageId", "m"}, {"sessionId", "s"}, {"payloadJson", payload}, {"kind", "cron"}});
    ASSERT_TRUE(bad.contains("err")) << payload;
    // Just the start of the message is compared, since the rest varies with the payload.
    EXPECT_TRUE(bad["err"].get<std::string>().starts_with("decode: bad payload json: ")) << json::dump(bad);
  }
  // Wrong argument types are the command layer's.
  OrderedJson wrong = session->call("apply_proposal", OrderedJson{{"messageId", 5}});
  ASSERT_TRUE(wrong.contains("err"));
  // This covers all the rejected calls above: none of them sent anything apart from sign-in
  // traffic.
  EXPECT_TRUE(except_sign_in().empty());

  // The write-back fails after the effect: the command rejects, the effect
  // was made once, and the write-back was tried three times.
  put_card("job", "cron", {{"name", "n"}, {"schedule", "* * * * *"}, {"prompt", "p"}});
  // One reply for each attempt. With fewer, a later attempt would get a normal answer and the
  // command would resolve.
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/*", Reply::text(503, "down"));
  OrderedJson failed = session->call("apply_proposal", OrderedJson{{"messageId", "job"}});
  EXPECT_EQ(json::dump(failed["err"]), R"("http 503: down")");
  // The job has been created although the command reports an error, so the retries must repeat the
  // write-back alone and not the effect.
  EXPECT_EQ(svc.requests("POST", "/v1/internal/cron-job").size(), 1u);
  // Requests are looked up here by the decoded path, with a plain slash in the thread id, unlike
  // the raw target, which holds %2F.
  EXPECT_EQ(svc.requests("POST", "/chat/sessions/thread/1/messages").size(), 3u);

  // Two approvals of one card at once: each is carried out and written back.
  put_card("twice", "cron", {{"name", "n"}, {"schedule", "* * * * *"}, {"prompt", "p"}});
  // Both calls are started before either answer is read, and the tags "a" and "b" match the
  // answers to them whichever finishes first.
  session->call_async("a", "apply_proposal", OrderedJson{{"messageId", "twice"}});
  session->call_async("b", "apply_proposal", OrderedJson{{"messageId", "twice"}});
  EXPECT_EQ(json::dump(session->answer("a")["ok"]), R"("applied")");
  EXPECT_EQ(json::dump(session->answer("b")["ok"]), R"("applied")");
  // Filing the card emptied the journal, so the job from the failed write-back is not counted.
  // Approvals of the same card are not merged: two of them create two jobs.
  EXPECT_EQ(svc.requests("POST", "/v1/internal/cron-job").size(), 2u);
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
