// The catch-up, mail-thread and writing-profile commands through `tallowmere
// --headless` against the fake service: each command's request in the
// journal and its answer, and which failures the program tries again.
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_catchup.h"
#include "support/routes_chat.h"
#include "support/routes_send.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Drives the program's headless commands over a signed-in session and compares three things: the
// answer text, the journal of the fake service, and the state the fakes hold afterwards. The chat,
// catch-up and send fakes share one service, so a card filed in the chat fake is what a command
// reads, and the write it makes can be read back from the same place. Set-up empties the journal,
// so the request lists start with the test's own commands. The tests end by finishing the session
// and expecting exit code 0, which shows that failed commands did not bring the program down.
class HeadlessCatchup : public HeadlessSignedIn {
 protected:
  void install_routes() override {
    chat.install(svc);
    FakeCatchup::install(catchup, svc);
    send_api.install(svc);
  }
  void SetUp() override {
    HeadlessSignedIn::SetUp();
    // The base set-up must run first; clearing after it removes the requests made on the way,
    // which would otherwise head the exact lists below.
    svc.clear();
  }
  // "METHOD target" of every request since the last clear.
  std::vector<std::string> sent() const {
    // Keeps the order of arrival, so comparing the list checks the sequence and the number of
    // attempts together.
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Files a card; the payload is stored as the text given (null for none).
  void put_card(const std::string& session, const std::string& id, const std::string& kind,
                const nlohmann::json& payload_text) {
    // Goes straight into the fake's store, without a request. The payload must be a JSON string or
    // null: an object has to be dumped first, as the readers parse text.
    chat.put_message({{"id", id}, {"session_id", session}, {"role", "assistant"}, {"body_plaintext", "Drafted"},
                      {"status", "pending"}, {"created_at", "2026-12-01T10:00:00.000Z"},
                      {"attachment_ids", nlohmann::json::array()}, {"kind", kind}, {"payload_json", payload_text}});
  }
  nlohmann::json stored_payload(const std::string& session, const std::string& id) const {
    // The payload is parsed again because it is stored as text. An unknown id gives null, while a
    // card filed without a payload would throw on the string conversion.
    for (const auto& m : chat.messages(session)) {
      if (m.value("id", "") == id) return nlohmann::json::parse(m["payload_json"].get<std::string>());
    }
    return nullptr;
  }

  FakeChatApi chat;
  FakeSendApi send_api;
  std::shared_ptr<FakeCatchup> catchup = std::make_shared<FakeCatchup>();
};

TEST_F(HeadlessCatchup, SuppressionsMailThreadsAndTheWritingProfile) {
  EXPECT_EQ(ok(session->call("list_catchup_suppressions")), "[]");
  // Trimming and dropping are both tested here: the address loses its spaces, and the null subject
  // and the blank snippet must not reach the request body checked below.
  EXPECT_EQ(ok(session->call("create_catchup_suppression",
                             OrderedJson{{"senderEmail", " news@shop.example "}, {"senderName", "Shop"},
                                         {"subject", nullptr}, {"snippet", "  "}})),
            R"({"suppression":{"id":"sup-1","senderEmail":"news@shop.example","domain":"shop.example","label":"Shop","ruleText":null,"createdAt":"2026-12-01T10:00:00Z"},"deduped":false})");
  EXPECT_EQ(ok(session->call("list_catchup_suppressions")),
            R"([{"id":"sup-1","senderEmail":"news@shop.example","domain":"shop.example","label":"Shop","ruleText":null,"createdAt":"2026-12-01T10:00:00Z"}])");
  // The padded id is trimmed before it becomes part of the path, as the DELETE entry in the list
  // below shows.
  EXPECT_EQ(ok(session->call("delete_catchup_suppression", OrderedJson{{"id", " sup-1 "}})), "null");
  // This refusal and the next happen inside the program, so neither adds an entry to the expected
  // journal.
  EXPECT_EQ(err(session->call("delete_catchup_suppression", OrderedJson{{"id", " "}})), "decode: missing_suppression_id");
  EXPECT_EQ(err(session->call("create_catchup_suppression", OrderedJson{{"senderEmail", "\t"}})),
            "decode: missing_sender_email");

  catchup->put_thread("gmail", "th/1", {{"thread_id", "th/1"}, {"messages", {{{"message_id", "m1"}, {"body", "Hi"}}}}});
  // Fields the service left out come back as null, except the source, which becomes an empty text;
  // the answer has the same shape whatever was missing.
  EXPECT_EQ(ok(session->call("fetch_mail_thread", OrderedJson{{"provider", "gmail"}, {"threadId", " th/1 "}})),
            R"({"thread_id":"th/1","messages":[{"message_id":"m1","from":null,"to":null,"cc":null,"subject":null,"date":null,"rfc_message_id":null,"body":"Hi"}],"source":"","account_email":null})");
  // The service's own 404 body is passed on in the error, so this request does appear in the
  // journal.
  EXPECT_EQ(err(session->call("fetch_mail_thread",
                              OrderedJson{{"provider", "outlook"}, {"threadId", "nope"}, {"account", "a@b"}})),
            R"(http 404: {"error":"thread not found"})");
  // Provider names are matched with their case: "Outlook" is unknown although "outlook" was
  // accepted just above, and nothing is sent.
  EXPECT_EQ(err(session->call("fetch_mail_thread", OrderedJson{{"provider", "Outlook"}, {"threadId", "x"}})),
            "decode: unknown mail provider: Outlook");

  EXPECT_EQ(ok(session->call("voice_profile_rebuild")),
            R"({"ok":true,"built":[{"channel":"gmail","category":"work","sampleCount":12},{"channel":"slack","category":"work","sampleCount":12}]})");
  EXPECT_EQ(ok(session->call("voice_profile_set_override", OrderedJson{{"key", "noEmoji"}, {"value", true}})), "null");
  EXPECT_EQ(err(session->call("voice_profile_set_override", OrderedJson{{"key", " "}, {"value", true}})),
            "override key is empty");
  // A wrong type is caught while the arguments are read, before the command runs; only the start
  // of the message is fixed here.
  EXPECT_TRUE(err(session->call("voice_profile_set_override", OrderedJson{{"key", "k"}, {"value", "yes"}}))
                  .starts_with("invalid args `value` for command `voice_profile_set_override`"));

  std::vector<std::string> expected = {
      "GET /chat/catchup/suppressions",          "POST /chat/catchup/suppressions",
      "GET /chat/catchup/suppressions",          "DELETE /chat/catchup/suppressions/sup-1",
      "POST /v1/tools/gmail_get_thread",         "POST /v1/tools/outlook_get_thread",
      "POST /v1/voice/build"};
  // One accepted override leads to eight profile requests. The refused calls add none, so a ninth
  // entry would mean that a refusal came too late.
  for (int i = 0; i < 8; ++i) expected.push_back("POST /v1/voice/profile");
  EXPECT_EQ(sent(), expected);
  // The indexes below follow the list just checked: 1 is the suppression created, 4 the Gmail
  // thread and 5 the Outlook one.
  const auto requests = svc.requests();
  EXPECT_EQ(requests[1].body, R"({"sender_email":"news@shop.example","sender_name":"Shop"})");
  // The thread id travels in the body, so its slash stays as it is; only ids placed in a path are
  // escaped.
  EXPECT_EQ(requests[4].body, R"({"thread_id":"th/1"})");
  // The account is sent only when the caller gave one; the Gmail request above has no such key.
  EXPECT_EQ(requests[5].body, R"({"account":"a@b","thread_id":"nope"})");
  EXPECT_EQ(requests.back().body,
            R"({"action":"set_overrides","category":"unknown","channel":"slack","overrides":{"noEmoji":true}})");
  EXPECT_EQ(catchup->overrides().size(), 8u);
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessCatchup, BusyServiceIsAskedThreeTimesARefusalOnce) {
  // Three busy answers match the three attempts the program makes, so the last of them is what the
  // caller sees.
  for (int i = 0; i < 3; ++i) svc.enqueue("DELETE", "/chat/catchup/suppressions/*", Reply::text(503, "busy"));
  EXPECT_EQ(err(session->call("delete_catchup_suppression", OrderedJson{{"id", "a/b%"}})), "http 503: busy");
  // The percent sign must be escaped along with the slash: "a/b%" becomes "a%2Fb%25", and each
  // attempt must use the same path.
  EXPECT_EQ(sent(), std::vector<std::string>(3, "DELETE /chat/catchup/suppressions/a%2Fb%25"));

  svc.clear();
  // A 400 will not change by asking again, so a single queued answer is enough and the journal
  // must show one GET.
  svc.enqueue("GET", "/chat/catchup/suppressions", Reply::text(400, "bad"));
  EXPECT_EQ(err(session->call("list_catchup_suppressions")), "http 400: bad");
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/v1/voice/build", Reply::text(503, "later"));
  EXPECT_EQ(err(session->call("voice_profile_rebuild")), "http 503: later");
  // Mail threads are a tool call: asked once, whatever the answer.
  svc.enqueue("POST", "/v1/tools/gmail_get_thread", Reply::text(503, "later"));
  EXPECT_EQ(err(session->call("fetch_mail_thread", OrderedJson{{"provider", "gmail"}, {"threadId", "t"}})),
            "http 503: later");
  // One refused list, three attempts at the rebuild and one thread request make five entries.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /chat/catchup/suppressions", "POST /v1/voice/build",
                                              "POST /v1/voice/build", "POST /v1/voice/build",
                                              "POST /v1/tools/gmail_get_thread"}));
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessCatchup, CatchUpCardsAndTheReplyTargetPicker) {
  // The subject has no reply prefix, which lets the end of the test check that the sent one does.
  const nlohmann::json draft = {{"channel", "email"}, {"sender", "Ann"}, {"inbound", "Friday?"}, {"draft", "Yes."},
                                {"reply_target", {{"sendable", true}, {"email_to", "ann@example.com"}, {"subject", "Friday"}}}};
  put_card("catchup-default", "c1", "catchupDraft", draft.dump());
  // Two candidates make 1 the last valid index, as counting starts at 0.
  put_card("assistant", "p1", "replyTargetPicker", R"({"candidates":["m1","m2"]})");

  // A null instruction is accepted like a missing one. The "[rewritten] " prefix comes from the
  // fake, which proves that the stored draft was sent to it and its answer stored.
  const std::string rewritten = ok(session->call("regenerate_catchup_draft", OrderedJson{{"messageId", "c1"}, {"instruction", nullptr}}));
  EXPECT_NE(rewritten.find(R"("id":"c1","sessionId":"catchup-default","role":"assistant","body":"[rewritten] Yes.")"), std::string::npos)
      << rewritten;
  // Edits the rewritten card, so the send that follows must use this text and neither of the
  // earlier ones.
  EXPECT_NE(ok(session->call("edit_catchup_draft", OrderedJson{{"messageId", "c1"}, {"body", " Yes, Friday. "}}))
                .find(R"("body":"Yes, Friday.")"),
            std::string::npos);
  EXPECT_EQ(ok(session->call("send_catchup_draft", OrderedJson{{"messageId", "c1"}})), "true");
  EXPECT_EQ(stored_payload("catchup-default", "c1")["user_state"], "sent");
  // Marking the card after the send must not bring back an older draft.
  EXPECT_EQ(stored_payload("catchup-default", "c1")["draft"], "Yes, Friday.");
  EXPECT_EQ(ok(session->call("dismiss_catchup_draft", OrderedJson{{"messageId", "c1"}})), "true");

  const std::string picked = ok(session->call("pick_reply_target", OrderedJson{{"messageId", "p1"}, {"index", 1}}));
  // The payload is a text inside the JSON answer, hence the escaped quotes. The picker keeps its
  // candidates and gains the index and the status.
  EXPECT_NE(picked.find(R"("payloadJson":"{\"candidates\":[\"m1\",\"m2\"],\"pickedIndex\":1,\"status\":\"picked\"}")"),
            std::string::npos)
      << picked;
  // A picker that was already picked can still be dismissed; the status is then overwritten.
  EXPECT_EQ(ok(session->call("dismiss_reply_target", OrderedJson{{"messageId", "p1"}})), "null");
  EXPECT_EQ(stored_payload("assistant", "p1")["status"], "dismissed");
  // A negative index fails while the arguments are read, so it adds no write to the list below.
  EXPECT_TRUE(err(session->call("pick_reply_target", OrderedJson{{"messageId", "p1"}, {"index", -1}}))
                  .starts_with("invalid args `index` for command `pick_reply_target`"));

  // The journal: each command's own request between the thread reads.
  std::vector<std::string> own;
  for (const auto& r : svc.requests()) {
    // Thread reads are skipped because their number depends on how the program fetches, which this
    // test does not fix.
    if (r.method == "GET") continue;
    own.push_back(r.method + " " + r.target);
  }
  // In order: the rewrite and its write, the edit's write, the send and its mark, the deletion,
  // then one write each for the pick and the dismissal.
  EXPECT_EQ(own, (std::vector<std::string>{
                     "POST /chat/catchup/rewrite", "POST /chat/sessions/catchup-default/messages",
                     "POST /chat/sessions/catchup-default/messages", "POST /v1/send",
                     "POST /chat/sessions/catchup-default/messages", "DELETE /chat/sessions/catchup-default/messages/c1",
                     "POST /chat/sessions/assistant/messages", "POST /chat/sessions/assistant/messages"}));
  ASSERT_EQ(send_api.sent().size(), 1u);
  EXPECT_EQ(send_api.sent()[0]["subject"], "Re: Friday");
  EXPECT_EQ(send_api.sent()[0]["draft"], "Yes, Friday.");
  EXPECT_EQ(session->finish(), 0);
}

// Every refusal these commands make on their own, with its exact text, and
// no request that it should have spared.
TEST_F(HeadlessCatchup, EveryRefusalCode) {
  put_card("catchup-default", "ok", "catchupDraft", R"({"channel":"email","draft":"Yes."})");
  put_card("catchup-default", "local", "catchupDraft", R"({"channel":"email","draft":"Yes.","local":true})");
  put_card("catchup-default", "none", "catchupDraft", nullptr);
  // A plain nlohmann parse would accept this and keep the last value. The command must refuse it,
  // and column 38 is the closing quote of the second "draft" key.
  put_card("catchup-default", "twice", "catchupDraft", R"({"channel":"email","draft":"a","draft":"b"})");
  // With one candidate, only index 0 is valid. The row that passes candidateIndex 1 and index 0
  // must therefore fail, which shows that candidateIndex takes precedence.
  put_card("assistant", "picker", "replyTargetPicker", R"({"candidates":["m1"]})");
  // Some rows break two rules to fix the order of the checks: an unknown provider with a blank
  // thread id must report the provider. The "picker" card exists, but in the assistant thread, so
  // sending it reports a missing message.
  const struct {
    std::string cmd;
    OrderedJson args;
    std::string error;
    std::vector<std::string> spared;  // paths that must not be asked
  } cases[] = {
      {"send_catchup_draft", {{"messageId", "picker"}}, "decode: message_not_found", {"/v1/send"}},
      {"send_catchup_draft", {{"messageId", "none"}}, "decode: missing_payload", {"/v1/send"}},
      {"send_catchup_draft", {{"messageId", "twice"}}, "decode: duplicate field `draft` at line 1 column 38", {"/v1/send"}},
      {"regenerate_catchup_draft", {{"messageId", "local"}}, "decode: local_draft_not_syncable", {"/chat/catchup/rewrite"}},
      {"regenerate_catchup_draft", {{"messageId", "ok"}}, "decode: empty_rewrite", {"/chat/sessions/catchup-default/messages"}},
      {"edit_catchup_draft", {{"messageId", "local"}, {"body", "x"}}, "decode: local_draft_not_syncable",
       {"/chat/sessions/catchup-default/messages"}},
      {"edit_catchup_draft", {{"messageId", "ok"}, {"body", " \t "}}, "decode: empty_draft",
       {"/chat/sessions/catchup-default/messages"}},
      {"pick_reply_target", {{"messageId", "picker"}, {"candidateIndex", 1}, {"index", 0}}, "decode: index_out_of_range",
       {"/chat/sessions/assistant/messages"}},
      {"pick_reply_target", {{"messageId", "picker"}, {"candidateIndex", nullptr}}, "missing candidate index",
       {"/chat/sessions/assistant/messages"}},
      {"create_catchup_suppression", {{"senderEmail", "  "}}, "decode: missing_sender_email", {"/chat/catchup/suppressions"}},
      {"delete_catchup_suppression", {{"id", " "}}, "decode: missing_suppression_id", {"/chat/catchup/suppressions/"}},
      {"fetch_mail_thread", {{"provider", "yahoo"}, {"threadId", " "}}, "decode: unknown mail provider: yahoo", {"/v1/tools/"}},
      {"fetch_mail_thread", {{"provider", "gmail"}, {"threadId", " "}}, "decode: thread_id is empty", {"/v1/tools/"}},
      {"voice_profile_set_override", {{"key", " "}, {"value", false}}, "override key is empty", {"/v1/voice/"}},
  };
  for (const auto& tc : cases) {
    svc.clear();
    // Only this row needs a queued answer: its refusal comes after the service replies with a
    // blank draft. The command is compared first because other rows have no messageId, and reading
    // a missing key of a const JSON object is not allowed.
    if (tc.cmd == "regenerate_catchup_draft" && tc.args["messageId"] == "ok") {
      svc.enqueue("POST", "/chat/catchup/rewrite", Reply::json(200, {{"draft", " \n "}}));
    }
    EXPECT_EQ(err(session->call(tc.cmd, tc.args)), tc.error) << tc.cmd;
    for (const auto& r : svc.requests()) {
      for (const auto& path : tc.spared) {
        // Matched by prefix, so "/v1/tools/" covers the tools of both providers. Reads are let
        // through, since a command may have to fetch the thread before it can refuse.
        EXPECT_FALSE(r.method != "GET" && r.path.starts_with(path)) << tc.cmd << ": " << r.method << " " << r.path;
      }
    }
  }
  // Looks at the send fake over all rows together, in addition to the paths listed for each.
  EXPECT_TRUE(send_api.sent().empty());
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
