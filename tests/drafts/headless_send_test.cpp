// send_draft through `tallowmere --headless` against the fake chat API: for
// each kind of draft card the exact "v1/send" body, the card written back
// whole with sorted keys, and the refusal of a recipient of another Slack
// workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "contacts/records.h"
#include "contacts/store.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_chat.h"
#include "support/routes_send.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Runs the program as a child process against a fake TLS service and checks what send_draft puts
// on the wire. SetUp starts the service, files one thread, writes the endpoints file the program
// is given, seeds its contact book and signs in through the same session the tests then use. A
// test files a card straight into the fake chat API, calls send_draft by message id, and compares
// the answer, the "v1/send" request and the card row posted back, byte for byte. Cards go through
// put_card, which empties the request log, so the counts cover what happened after filing.
constexpr const char* k_thread = "thread/1";
constexpr const char* k_created = "2026-12-01T10:00:00.000Z";

// The contact book the program finds at start-up: Priya is known in one
// Slack workspace only.
void write_contact_book(const std::filesystem::path& data_home) {
  const auto dir = data_home / "ai.tallowmere.app";
  std::filesystem::create_directories(dir);
  auto store = contacts::open_contacts_database(dir / "contacts.sqlite", std::make_shared<VirtualClock>());
  // An ASSERT leaves this function and not its caller, so a failed open skips the upsert and is
  // still reported against the test.
  ASSERT_TRUE(store.has_value()) << store.error().message;
  contacts::ContactRecord r;
  r.id = "priya";
  r.display_name = "Priya Raman";
  // The user id and the workspace id work as a pair. The id is what "@Priya Raman" turns into in a
  // message body, and the workspace T0HOME001 is what the refusal test sets against a card sent
  // from T0WORK001.
  r.slack_user_id = "U0PRIYA001";
  r.slack_team_id = "T0HOME001";
  r.source = "roster";
  r.created_at = r.updated_at = 1'700'000'000;
  contacts::upsert_contact(**store, r);
}

class HeadlessSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc);
    chat.install(svc);
    sends.install(svc);
    chat.put_session({{"id", k_thread}, {"title_plaintext", "Launch"}, {"created_at", "2026-12-01T09:00:00Z"},
                      {"updated_at", "2026-12-01T09:00:00Z"}});
    // The endpoints are taken from the service after it has started, and the file must exist
    // before the session below is launched with its path.
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
    // The contact book writer is handed to the session instead of being called here, because the
    // data home it writes into belongs to the session.
    session = std::make_unique<HeadlessSession>(
        std::vector<std::string>{"--endpoints", (files / "endpoints.json").string()}, ChildProcess::Env{},
        std::nullopt, &write_contact_book);
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
  }

  void put_card(const std::string& id, const std::string& kind, const std::string& payload) {
    chat.put_message({{"id", id}, {"session_id", k_thread}, {"role", "assistant"}, {"body_plaintext", "Draft"},
                      {"status", "pending"}, {"created_at", k_created}, {"attachment_ids", {"att-1"}},
                      {"kind", kind}, {"payload_json", payload}});
    // Dropping the requests logged so far lets a test expect exactly one send and one write-back
    // for this card, even when earlier cards went through the same session.
    svc.clear();
  }

  // The exact row the card is written back with.
  static std::string row(const std::string& id, const std::string& kind, const std::string& status,
                         const std::string& payload) {
    // nlohmann::json keeps object keys sorted, so the dump is in sorted order however the keys are
    // listed here. The payload goes in as a string and is therefore escaped once more inside the
    // row. The session_id the card was filed with is not part of the row.
    nlohmann::json r = {{"attachment_ids", {"att-1"}}, {"body_plaintext", "Draft"}, {"created_at", k_created},
                        {"id", id}, {"kind", kind}, {"payload_json", payload}, {"role", "assistant"},
                        {"status", status}};
    return r.dump();
  }

  FakeService svc;
  FakeChatApi chat;
  FakeSendApi sends;
  TempDir files;
  // Declared last and so destroyed first: the session goes away while the service and the
  // endpoints file it was started with still exist.
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(HeadlessSend, EachKindSendsItsBodyOnceAndWritesTheCardBackSorted) {
  struct Case {
    std::string what;
    std::string kind;
    std::string payload;
    OrderedJson extra_args;
    std::string send_body;
    std::string written_status;
    std::string written_payload;
  };
  const Case cases[] = {
      {"e-mail proposal", "emailProposal",
       R"({"to":{"address":"sam@example.com","displayName":"Sam Lee"},"subject":"Plans","body":" Ten works. ",)"
       R"("cc":[{"address":"SAM@example.com"},{"address":"kim@example.com"}],"fromAccountKey":"work"})",
       {{"bookingViewSnapshotJson", R"({"view":"week"})"}, {"bookingChipsHtml", " <i>Tue 10:00</i> "}},
       R"({"account":"work","booking_chips_html":"<i>Tue 10:00</i>","cc":["kim@example.com"],"draft":"Ten works.",)"
       R"("provider":"gmail","subject":"Plans","target":{"email":"sam@example.com","id":"sam@example.com",)"
       R"("name":"Sam Lee"},"user_confirmed":true})",
       "sent",
       R"({"body":" Ten works. ","bookingViewSnapshot":{"view":"week"},)"
       R"("cc":[{"address":"SAM@example.com"},{"address":"kim@example.com"}],"errorMessage":null,)"
       R"("fromAccountKey":"work","sentMessageId":"gmail-msg-1","status":"applied","subject":"Plans",)"
       R"("to":{"address":"sam@example.com","displayName":"Sam Lee"}})"},
      {"Slack proposal", "slackProposal",
       R"({"target":"C0LAUNCH01","displayName":"#launch","body":"Shipped, thanks @Priya Raman","threadTs":"1765.1",)"
       R"("account":"T0HOME001"})",
       {},
       R"({"account":"T0HOME001","draft":"Shipped, thanks <@U0PRIYA001>","provider":"slack",)"
       R"("target":{"id":"C0LAUNCH01","name":"#launch"},"thread_ts":"1765.1","user_confirmed":true})",
       "sent",
       R"({"account":"T0HOME001","body":"Shipped, thanks @Priya Raman","displayName":"#launch","errorMessage":null,)"
       R"("status":"applied","target":"C0LAUNCH01","threadTs":"1765.1"})"},
      {"plain draft", "draft", R"({"recipient":"Kim","channel":"teams","recipientHandle":"kim@example.com","body":"Hi "})",
       {},
       R"({"draft":"Hi ","provider":"microsoft","target":{"email":"kim@example.com","id":"kim@example.com",)"
       R"("name":"Kim"},"user_confirmed":true})",
       "sent", R"({"body":"Hi ","channel":"teams","recipient":"Kim","recipientHandle":"kim@example.com"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "draft-" + std::to_string(n++);
    put_card(id, c.kind, c.payload);
    OrderedJson args = {{"messageId", id}};
    // The extra arguments join messageId in one call. A case without extras adds nothing, so its
    // call carries the id alone.
    for (auto& [key, value] : c.extra_args.items()) args[key] = value;
    OrderedJson answer = session->call("send_draft", args);
    ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
    // Two status words are in play: the answer and a proposal's payload say "applied", while the
    // message row itself becomes "sent".
    EXPECT_EQ(json::dump(answer["ok"]), R"({"status":"applied","confirmation":null})");

    auto sent = svc.requests("POST", "/v1/send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.send_body);
    EXPECT_TRUE(sent[0].bearer().has_value());
    auto written = svc.requests("POST", std::string("/chat/sessions/") + k_thread + "/messages");
    ASSERT_EQ(written.size(), 1u);
    // The send and the write-back must carry the same signed-in user's token.
    EXPECT_EQ(written[0].bearer(), sent[0].bearer());
    EXPECT_EQ(written[0].body, row(id, c.kind, c.written_status, c.written_payload));
  }
  EXPECT_EQ(session->finish(), 0);

  // The Slack send is watched for replies: one entry in the account's ledger.
  std::vector<std::filesystem::path> ledgers;
  // The ledger is looked for after the program has finished. It lies in a folder of the account,
  // so the search goes by file name through the whole chat folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(session->data_home() / "com.tallowmere" / "chat")) {
    if (e.path().filename() == "slack_mirror.json") ledgers.push_back(e.path());
  }
  ASSERT_EQ(ledgers.size(), 1u);
  std::ifstream in(ledgers[0]);
  const auto ledger = nlohmann::json::parse(in);
  // The key joins the thread, the sending workspace and the channel of the Slack case. The time
  // stamp ends in 000002 because the fake service numbers its deliveries and the e-mail case came
  // first.
  EXPECT_EQ(ledger["threads"].dump(),
            R"({"thread/1|T0HOME001|C0LAUNCH01":{"backfilled":false,"lastHistoryTs":"1765000000.000002",)"
            R"("lastReplyTs":"1765000000.000002","ourSendTs":"1765000000.000002"}})");
}

// The contact book places U0PRIYA001 in T0HOME001 and knows nobody called Priya Raman in
// T0WORK001, so there is no one to redirect the message to and the send stops before the service
// is called.
TEST_F(HeadlessSend, ARecipientOfAnotherWorkspaceIsRefusedWithoutSending) {
  const std::string payload = R"({"target":"U0PRIYA001","displayName":"Priya Raman","body":"Hi","account":"T0WORK001"})";
  put_card("ws", "slackProposal", payload);
  OrderedJson answer = session->call("send_draft", OrderedJson{{"messageId", "ws"}});
  ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
  const std::string refusal = "Priya Raman isn't in the Slack workspace you're sending from";
  // A refusal comes back under "ok" with status "failed". The "err" form is kept for calls that
  // could not be carried through.
  EXPECT_EQ(json::dump(answer["ok"]), R"({"status":"failed","confirmation":")" + refusal + R"("})");
  EXPECT_TRUE(svc.requests("POST", "/v1/send").empty());
  auto written = svc.requests("POST", std::string("/chat/sessions/") + k_thread + "/messages");
  ASSERT_EQ(written.size(), 1u);
  // The row stays "pending" while the payload inside it records the failure and its text.
  EXPECT_EQ(written[0].body,
            row("ws", "slackProposal", "pending",
                R"({"account":"T0WORK001","body":"Hi","displayName":"Priya Raman","errorMessage":")" + refusal +
                    R"(","status":"failed","target":"U0PRIYA001"})"));
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessSend, AFailedWriteBackAfterDeliveryIsNotSentAgain) {
  put_card("e1", "emailProposal", R"({"to":{"address":"a@example.com"},"body":"Hi"})");
  // These replies make the card's write-back give up during the first call. They are queued after
  // put_card, so filing the card is not affected.
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/*", Reply::text(503, "down"));
  OrderedJson first = session->call("send_draft", OrderedJson{{"messageId", "e1"}});
  ASSERT_TRUE(first.contains("err")) << json::dump(first);
  EXPECT_TRUE(first["err"].get<std::string>().starts_with("Sent, but the card couldn't be updated (http 503: down)"))
      << json::dump(first);
  OrderedJson second = session->call("send_draft", OrderedJson{{"messageId", "e1"}});
  EXPECT_EQ(json::dump(second["ok"]), R"({"status":"applied","confirmation":null})");
  // The log is not cleared between the two calls, so a count of one covers both: the second call
  // wrote the first delivery's outcome without sending.
  EXPECT_EQ(svc.requests("POST", "/v1/send").size(), 1u);
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
