// Browser hand-offs and purchase approvals through `tallowmere --headless`
// against the fake service and a fake assistant host over HTTPS: a session
// from check to end with two frames and one input, each request checked in
// the journal, and the approval token of a purchase card reaching the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_chat.h"
#include "support/routes_handoff.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Starts the program as a child process and gives it named commands, whose answers hold either
// "ok" or "err". Two fake services stand behind it: one for sign-in, chat and approvals, the other
// as the assistant host that receives the hand-off requests. Keeping them apart lets a test show
// from their journals which side a command reached. Commands that wait are sent asynchronously
// under a name, and their answers are collected by that name later.
constexpr const char* k_id = "ho_2026-12-18-checkout";
const std::string k_base = std::string("/v1/browser-handoff/") + k_id;

class HeadlessHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    ASSERT_TRUE(host_svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc);
    chat.install(svc);
    assistant.install(svc, host_svc);
    FakeHandoffHost::install(handoffs, svc, host_svc);
    // The file names the running service's endpoints and is passed on the command line, so the
    // service must be up before it is written, and the file must exist before the program starts.
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
    // The log runs at trace level, which gives the later search for the token in stderr the
    // fullest output to look through.
    session = std::make_unique<HeadlessSession>(
        std::vector<std::string>{"--endpoints", (files / "endpoints.json").string()},
        ChildProcess::Env{{"TALLOWMERE_LOG", "trace"}});
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
    // Hand-off commands go to the connection host of the current instance, so a wrong host is
    // caught here and not as a puzzling failure later.
    const OrderedJson instance = session->call("instance_current");
    ASSERT_EQ(instance["ok"]["connectionHost"], host_svc.host_and_port()) << json::dump(instance);
    // Drops the requests made by sign-in, so that the later counts on this service cover the
    // test's own commands only.
    svc.clear();
  }
  void TearDown() override { handoffs->shut_down(); }

  // Returns the answer as dumped JSON, so a plain string keeps its quotes: the result applied is
  // compared as "applied" with the quotes included.
  std::string ok(const OrderedJson& answer) {
    EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
    return answer.contains("ok") ? json::dump(answer["ok"]) : "";
  }
  // Returns the error string itself, without JSON quotes. An error that isn't a string comes back
  // empty.
  std::string err(const OrderedJson& answer) {
    EXPECT_TRUE(answer.contains("err")) << json::dump(answer);
    return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
  }

  FakeService svc;
  FakeService host_svc;
  FakeChatApi chat;
  FakeAssistantHost assistant;
  std::shared_ptr<FakeHandoffHost> handoffs = std::make_shared<FakeHandoffHost>();
  TempDir files;
  // Declared last and so destroyed first: the session is gone before the endpoints directory and
  // the fakes it uses.
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(HeadlessHandoff, SessionFromCheckToEnd) {
  handoffs->open(k_id, "checkout", "shop.example");
  const std::string first = FakeHandoffHost::jpeg_like("frame one", 4096);
  const std::string second = FakeHandoffHost::jpeg_like("frame two", 5000);
  handoffs->push_frame(k_id, {1, first, "https://shop.example/cart", 1280, 720});
  // The host's journal is compared as a whole at the end, so it has to start empty.
  host_svc.clear();

  EXPECT_EQ(ok(session->call("handoff_check", OrderedJson{{"handoffId", k_id}})),
            R"({"pending":true,"kind":"checkout"})");
  EXPECT_EQ(ok(session->call("handoff_status", OrderedJson{{"handoffId", k_id}})),
            R"({"id":")" + std::string(k_id) + R"(","inputs":0,"kind":"checkout","lastSeq":1,"site":"shop.example","state":"active"})");
  // Frame 1 is newer than 0 and already there, so this poll has nothing to wait for.
  EXPECT_EQ(ok(session->call("handoff_frame", OrderedJson{{"handoffId", k_id}, {"since", 0}})),
            R"({"b64":")" + base64_encode(first) + R"(","seq":1,"url":"https://shop.example/cart","width":1280,"height":720})");

  const OrderedJson events = OrderedJson::array({{{"t", "move"}, {"x", 10}, {"y", 20}},
                                                 {{"t", "down"}, {"x", 10}, {"y", 20}, {"button", "left"}},
                                                 {{"t", "text"}, {"b64", "aGk="}}});
  EXPECT_EQ(ok(session->call("handoff_input", OrderedJson{{"handoffId", k_id}, {"events", events}})),
            R"({"accepted":3,"ok":true})");
  ASSERT_EQ(handoffs->inputs(k_id).size(), 3u);
  EXPECT_EQ(handoffs->inputs(k_id)[2], (nlohmann::json{{"t", "text"}, {"b64", "aGk="}}));

  // The second frame arrives while the poll waits for it.
  session->call_async("poll-2", "handoff_frame", OrderedJson{{"handoffId", k_id}, {"since", 1}});
  // The host must have the second poll in hand before the frame is pushed; otherwise the frame
  // could be there first and the poll wouldn't wait at all.
  ASSERT_TRUE(host_svc.wait_for_requests("GET", k_base + "/frame", 2));
  handoffs->push_frame(k_id, {2, second, "https://shop.example/pay?step=2", 1280, 720});
  EXPECT_EQ(ok(session->answer("poll-2")), R"({"b64":")" + base64_encode(second) +
                                               R"(","seq":2,"url":"https://shop.example/pay?step=2","width":1280,"height":720})");

  // Ending it answers the poll that waits for a third frame.
  session->call_async("poll-3", "handoff_frame", OrderedJson{{"handoffId", k_id}, {"since", 2}});
  // Same order as above: the third poll has to be waiting when the end arrives.
  ASSERT_TRUE(host_svc.wait_for_requests("GET", k_base + "/frame", 3));
  // This command is answered while poll-3 is still open, so a waiting poll doesn't hold up the
  // commands after it. The first end gives true, and the second gives false because the hand-off
  // is already over.
  EXPECT_EQ(ok(session->call("handoff_end", OrderedJson{{"handoffId", k_id}})), "true");
  EXPECT_EQ(ok(session->answer("poll-3")), R"({"ended":true})");
  EXPECT_EQ(ok(session->call("handoff_end", OrderedJson{{"handoffId", k_id}})), "false");
  EXPECT_EQ(ok(session->call("handoff_check", OrderedJson{{"handoffId", k_id}})), "null");

  // The order is fixed even with asynchronous polls, because the test waits for the host to see a
  // poll before it sends the next command.
  const std::vector<std::string> expected = {
      "GET " + k_base + "/check",
      "GET " + k_base,
      "GET " + k_base + "/frame?since=0&wait=3000",
      "POST " + k_base + "/input",
      "GET " + k_base + "/frame?since=1&wait=3000",
      "GET " + k_base + "/frame?since=2&wait=3000",
      "POST " + k_base + "/end",
      "POST " + k_base + "/end",
      "GET " + k_base + "/check",
  };
  const auto sent = host_svc.requests();
  // The sizes must match before the loop, which uses the same index for both lists.
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sent[i].method + " " + sent[i].target, expected[i]);
    EXPECT_TRUE(sent[i].bearer().has_value()) << expected[i];
    // All the requests carry one and the same token, that of the first.
    EXPECT_EQ(sent[i].bearer(), sent[0].bearer());
  }
  // The events keep their order, but the keys inside an event are sorted: "button" was given last
  // in the second event and is sent first.
  EXPECT_EQ(sent[3].body,
            R"({"events":[{"t":"move","x":10,"y":20},{"button":"left","t":"down","x":10,"y":20},{"b64":"aGk=","t":"text"}]})");
  EXPECT_EQ(sent[6].body, "");
  EXPECT_EQ(svc.request_count(), 0u);  // the service itself saw none of it
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessHandoff, BadIdsAndArgumentsSendNothing) {
  for (const std::string& id : {std::string(15, 'a'), std::string(65, 'a'), std::string("abcdefgh/ijklmnop"),
                                std::string("abcdefgh%2Fijklmnop")}) {
    EXPECT_EQ(err(session->call("handoff_frame", OrderedJson{{"handoffId", id}, {"since", 0}})),
              "This hand-off card is malformed.");
    // Ending a hand-off applies the same id rule as polling for a frame.
    EXPECT_EQ(err(session->call("handoff_end", OrderedJson{{"handoffId", id}})), "This hand-off card is malformed.");
  }
  // The id is valid here, so the negative number alone is at fault. The error names both the
  // argument and the command.
  const std::string since = err(session->call("handoff_frame", OrderedJson{{"handoffId", k_id}, {"since", -1}}));
  EXPECT_TRUE(since.starts_with("invalid args `since` for command `handoff_frame`")) << since;
  // A string in place of the event list is refused while the arguments are read, so the host
  // doesn't see it.
  const std::string events = err(session->call("handoff_input", OrderedJson{{"handoffId", k_id}, {"events", "x"}}));
  EXPECT_TRUE(events.starts_with("invalid args `events` for command `handoff_input`")) << events;
  EXPECT_EQ(host_svc.request_count(), 0u);
  EXPECT_EQ(svc.request_count(), 0u);
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessHandoff, CardsEndTheHandoffAndCarryTheApprovalToken) {
  handoffs->open(k_id, "checkout", "shop.example");
  // Builds a chat message whose payload is JSON text inside a string field, which is why the
  // stored card has to be parsed again further down.
  auto card = [](std::string id, std::string kind, nlohmann::json payload) {
    return nlohmann::json{{"id", id},         {"session_id", "t1"}, {"role", "assistant"},
                          {"body_plaintext", ""}, {"status", "sent"},   {"created_at", "2026-12-01T10:00:00.000Z"},
                          {"kind", kind},     {"payload_json", payload.dump()}};
  };
  chat.put_message(card("c-handoff", "browser_handoff_proposal",
                        {{"handoffId", k_id}, {"site", "shop.example"}, {"reason", "Sign in"}, {"status", "pending"}}));
  chat.put_message(card("c-pay", "browser_approval_proposal",
                        {{"site", "https://www.shop.example/checkout"}, {"label", "Order #42"}, {"total", "$19.99"},
                         {"status", "pending"}}));
  // This listing makes requests of its own, which the next line clears from the journal.
  ASSERT_TRUE(session->call("list_messages", OrderedJson{{"sessionId", "t1"}}).contains("ok"));
  svc.clear();

  // Applying a hand-off card ends the hand-off on the host with a single request.
  EXPECT_EQ(ok(session->call("apply_proposal", OrderedJson{{"messageId", "c-handoff"}})), R"("applied")");
  EXPECT_TRUE(handoffs->ended(k_id));
  EXPECT_EQ(host_svc.requests("POST", k_base + "/end").size(), 1u);

  EXPECT_EQ(ok(session->call("apply_proposal", OrderedJson{{"messageId", "c-pay"}})), R"("applied")");
  ASSERT_EQ(handoffs->minted().size(), 1u);
  // The token is taken from the fake that minted it, so the checks below follow that exact value
  // into the card, the listing and the log.
  const std::string token = handoffs->minted()[0];
  auto asked = svc.requests("POST", "/chat/approvals/money-action");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"host":"shop.example","label":"Order #42","amount_label":"$19.99"})");

  // The token went into the card written back to the chat, and from there
  // into the thread as the program lists it.
  std::string stored;
  for (const auto& m : chat.messages("t1")) {
    // If the card isn't found, the text stays empty and the parse below throws, which fails the
    // test.
    if (m.value("id", "") == "c-pay") stored = m.value("payload_json", "");
  }
  const auto payload = nlohmann::json::parse(stored);
  EXPECT_EQ(payload["approvalToken"], token);
  EXPECT_EQ(payload["status"], "applied");
  EXPECT_TRUE(payload["errorMessage"].is_null());
  const std::string listed = ok(session->call("list_messages", OrderedJson{{"sessionId", "t1"}}));
  EXPECT_NE(listed.find(token), std::string::npos) << listed;

  // The program is finished before its stderr is searched, so that the search covers the output up
  // to its exit.
  EXPECT_EQ(session->finish(), 0);
  // The token belongs in the card and the listing but must not appear in the log, even at trace
  // level.
  EXPECT_EQ(session->stderr_text().find(token), std::string::npos);
}

}  // namespace
}  // namespace tallowmere::test
