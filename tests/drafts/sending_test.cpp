// send_draft in the process against the fake chat API and "v1/send": what
// each kind of card sends, what is written back into the card, and that no
// failure ever leads to a second delivery.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "contacts/records.h"
#include "contacts/resolver.h"
#include "contacts/store.h"
#include "drafts/sending.h"
#include "drafts_fixture.h"
#include "util/log.h"

namespace tallowmere::test {
namespace {

using nlohmann::json;

// Calls send_draft inside the test process and checks the three places where its effect shows: the
// reply, the requests the fake service logged, and the card as the chat API holds it afterwards. A
// test files a card, may queue a special reply, and then calls send(), which uses the fixture's
// current client and options. Results come in three forms: an error, a "failed" reply with its
// text, and an "applied" reply. Slack sends that would be watched for replies are caught by a hook
// in the options and kept in a list behind a mutex. SlackSending adds a contact book, set as the
// global resolver, for the tests on workspaces and mentions.
struct Recorded {
  std::string session, channel, ts;
  std::optional<std::string> team;
  bool operator==(const Recorded&) const = default;
};

class Sending : public DraftsFixture {
 protected:
  void SetUp() override {
    DraftsFixture::SetUp();
    put_thread("assistant");
    put_thread("work");
    options.record_slack_send = [this](backend::BackendClient&, std::string_view session, std::string_view channel,
                                       std::string_view ts, const std::optional<std::string>& team) {
      // The ids arrive as views that need not outlive the call, so they are copied into strings.
      // The lock matches the one the tests take when they read the list.
      std::lock_guard lock(recorded_mutex);
      recorded.push_back({std::string(session), std::string(channel), std::string(ts), team});
    };
  }

  std::expected<drafts::SendDraftReply, std::string> send(const std::string& id,
                                                          std::optional<std::string> snapshot = std::nullopt,
                                                          std::optional<std::string> chips = std::nullopt) {
    // The client is looked up at the time of the call, so a test can replace it between two sends
    // and see what a fresh one makes of the same card.
    return drafts::send_draft(*client, drafts::SendDraftArgs{id, std::move(snapshot), std::move(chips)}, options);
  }

  json sent_body(std::size_t i = 0) const {
    auto r = svc.requests("POST", "/v1/send");
    // With no such request the result is null, so a send that never happened shows up as a failed
    // comparison and not as a read past the end.
    return i < r.size() ? r[i].json() : json(nullptr);
  }
  json stored_payload(const std::string& session, const std::string& id) const {
    // The payload is stored as text inside the message, so it is parsed a second time here.
    return json::parse(stored(session, id).value("payload_json", "null"));
  }

  // GoogleTest builds a new fixture for each test, so a reply_timeout shortened in one test does
  // not carry over to the next.
  drafts::SendDraftOptions options;
  std::mutex recorded_mutex;
  std::vector<Recorded> recorded;
};

drafts::SendDraftReply applied() { return {true, std::nullopt}; }
// The text lands in the reply's confirmation, which is unset when the send was applied.
drafts::SendDraftReply failed(std::string_view text) { return {false, std::string(text)}; }

// The card starts with the outcome of an earlier failure, which must be replaced and not added to.
// Keys the sender does not know, such as zeta and bookingToken, must survive, and keys are sorted
// at every level: {"b":1,"a":2} comes back as {"a":2,"b":1}.
TEST_F(Sending, EmailProposalSendsOnceAndWritesTheOutcomeIntoTheCard) {
  put_card("work", "e1", "emailProposal",
           R"({"to":{"address":"sam@example.com","displayName":"Sam"},"cc":[{"address":"kim@example.com"}],)"
           R"("subject":" Plans ","body":"  See you at ten.  ","threadId":"th1","bookingToken":"bk",)"
           R"("fromAccountEmail":"me@example.com","zeta":{"b":1,"a":2},"status":"failed","errorMessage":"old"})");
  // The two extra arguments part ways. The chips go to the service, trimmed, and are not stored,
  // while the snapshot is stored in the card as parsed JSON and is not sent.
  auto reply = send("e1", R"({"slots":[1,2]})", "  <p>chips</p> ");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, applied());
  // Parsing the reply again into a sorted object makes the comparison independent of the order in
  // which the reply lists its keys.
  EXPECT_EQ(json::parse(json(drafts::send_draft_reply_json(*reply)).dump()).dump(),
            R"({"confirmation":null,"status":"applied"})");

  auto sends_made = svc.requests("POST", "/v1/send");
  ASSERT_EQ(sends_made.size(), 1u);
  // The bearer is the stored id_token; the fixture also stores an access token, acc-1, which must
  // not be used here.
  EXPECT_EQ(sends_made[0].header("authorization"), "Bearer id-1");
  EXPECT_EQ(sends_made[0].body,
            R"({"account":"me@example.com","booking_chips_html":"<p>chips</p>","cc":["kim@example.com"],)"
            R"("draft":"See you at ten.","provider":"gmail","subject":"Plans",)"
            R"("target":{"email":"sam@example.com","id":"sam@example.com","name":"Sam"},"thread_id":"th1",)"
            R"("user_confirmed":true})");

  const json card = stored("work", "e1");
  EXPECT_EQ(card["status"], "sent");
  // The card keeps the subject and body with their blanks, although both were trimmed for the send
  // above.
  EXPECT_EQ(card["payload_json"],
            R"({"body":"  See you at ten.  ","bookingToken":"bk","bookingViewSnapshot":{"slots":[1,2]},)"
            R"("cc":[{"address":"kim@example.com"}],"errorMessage":null,"fromAccountEmail":"me@example.com",)"
            R"("sentMessageId":"gmail-msg-1","status":"applied","subject":" Plans ","threadId":"th1",)"
            R"("to":{"address":"sam@example.com","displayName":"Sam"},"zeta":{"a":2,"b":1}})");
  EXPECT_TRUE(recorded.empty());
}

TEST_F(Sending, ChecksFailBeforeAnythingIsSent) {
  struct Case {
    std::string what;
    std::string kind;
    std::string payload;
    std::string text;
  };
  const std::string no_mail_recipient(drafts::k_email_no_recipient_text);
  const std::string no_slack_recipient(drafts::k_slack_no_recipient_text);
  // The first and third cases have two faults, no recipient and a blank body, and expect the
  // recipient's text. That fixes the order of the checks.
  const Case cases[] = {
      {"e-mail: the recipient is tested first", "emailProposal", R"({"to":{"address":"  "},"body":""})",
       no_mail_recipient},
      {"e-mail: a body of blanks", "emailProposal", R"({"to":{"address":"a@b.c"},"body":" \n "})",
       std::string(drafts::k_email_empty_text)},
      {"Slack: no recipient comes first", "slackProposal", R"({"target":"","body":"  "})", no_slack_recipient},
      {"Slack: a body of blanks", "slackProposal", R"({"target":"U0AAAAAAA1","body":"\t"})",
       std::string(drafts::k_slack_empty_text)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "check-" + std::to_string(n++);
    put_card("work", id, c.kind, c.payload);
    // The snapshot is deliberately not JSON. The reply must still be the text of the failed check,
    // which shows that the checks come before the snapshot matters.
    auto reply = send(id, R"({"unparsable")");
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error();
    EXPECT_EQ(*reply, failed(c.text)) << c.what;
    const json card = stored("work", id);
    EXPECT_EQ(card["status"], "pending") << c.what;
    const json payload = json::parse(card["payload_json"].get<std::string>());
    EXPECT_EQ(payload["status"], "failed") << c.what;
    EXPECT_EQ(payload["errorMessage"], c.text) << c.what;
    // A failed check records its status and text and nothing that belongs to a real send.
    EXPECT_FALSE(payload.contains("bookingViewSnapshot")) << c.what;
    EXPECT_FALSE(payload.contains("sentMessageId")) << c.what;
  }
  // The log is not cleared in the loop, so this covers all four cases together.
  EXPECT_EQ(sends(), 0u);
}

// An answer from the service, even a 503, is final for this call: one request, a "failed" reply,
// and a card that stays pending with the text in its payload so that the user can send again.
TEST_F(Sending, RefusalsAreWrittenIntoTheCardAndNeverRetried) {
  struct Case {
    std::string what;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"the service's text", Reply::json(422, {{"error", "Mailbox unavailable"}}), "Mailbox unavailable"},
      {"an empty text stays empty", Reply::json(400, {{"error", ""}}), ""},
      {"an error page", Reply::text(503, "<html>down</html>", "text/html"), "send failed (http 503)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "refused-" + std::to_string(n++);
    put_card("work", id, "emailProposal", R"({"to":{"address":"a@b.c"},"body":"Hi"})", "pending");
    // Clearing comes before queueing the reply, and it makes sends() count this case alone.
    svc.clear();
    svc.enqueue("POST", "/v1/send", c.reply);
    auto reply = send(id);
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(*reply, failed(c.text)) << c.what;
    EXPECT_EQ(sends(), 1u) << c.what;
    const json card = stored("work", id);
    EXPECT_EQ(card["status"], "pending") << c.what;
    EXPECT_EQ(stored_payload("work", id)["errorMessage"], c.text) << c.what;
  }
}

// Without a reply nobody can tell whether the message went out. The call therefore ends in an
// error and not in a "failed" reply, it does not try again, and it leaves the card alone. The fake
// still logs the one request in both cases.
TEST_F(Sending, NothingReachedTheServiceRejectsAndLeavesTheCard) {
  struct Case {
    std::string what;
    Reply reply;
    std::string error_start;
  };
  // The reply that never comes is held until the client gives up.
  const Case cases[] = {
      {"connection dropped", Reply::dropped(), "error sending request for url ("},
      {"no reply at all", Reply::empty(200).after(std::chrono::hours(1)), "operation timed out for url ("},
  };
  // The second case holds its reply for an hour, so the client's own limit has to end the wait.
  // Two seconds keep the test short.
  options.reply_timeout = std::chrono::seconds(2);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "lost-" + std::to_string(n++);
    const std::string payload = R"({"target":"C0AAAAAAA1","body":"Ship it"})";
    put_card("work", id, "slackProposal", payload);
    svc.clear();
    svc.enqueue("POST", "/v1/send", c.reply);
    auto reply = send(id);
    ASSERT_FALSE(reply.has_value()) << c.what;
    // The text goes on with the request's URL, which depends on where the fake listens, so the
    // start alone is compared.
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << c.what << ": " << reply.error();
    EXPECT_EQ(sends(), 1u) << c.what;
    EXPECT_TRUE(write_backs().empty()) << c.what;
    // The payload is compared as raw text. Its keys are not in sorted order, so even a write-back
    // that changed no value would show.
    EXPECT_EQ(stored("work", id)["payload_json"], payload) << c.what;
  }
  EXPECT_TRUE(recorded.empty());
}

TEST_F(Sending, AnAcceptedSendWhoseBodyNeverEndsCountsAsSent) {
  // The service said 2xx: the message went out, whatever became of the rest.
  // The limit leaves a loaded machine time to read the reply's head.
  options.reply_timeout = std::chrono::seconds(2);
  put_card("work", "e1", "emailProposal", R"({"to":{"address":"a@b.c"},"body":"Hi"})");
  // The second chunk waits for the signal "never", which this test does not give. The client gets
  // the status and half a JSON object, and then runs into its time limit.
  Reply stalled = Reply::stream({Chunk{R"({"message_id":)", std::chrono::milliseconds(0), ""},
                                 Chunk{R"("m1"})", std::chrono::milliseconds(0), "never"}},
                                "application/json");
  stalled.chunked_encoding = false;
  svc.enqueue("POST", "/v1/send", stalled);
  auto reply = send("e1");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, applied());
  EXPECT_EQ(sends(), 1u);
  const json payload = stored_payload("work", "e1");
  EXPECT_EQ(payload["status"], "applied");
  // The id was cut off in the middle, so the card records null in its place.
  EXPECT_EQ(payload["sentMessageId"], nullptr);
}

// Delivery and write-back can fail separately. Once the service has accepted the message, a failed
// write is reported as an error, but the outcome is remembered so that the next Send can finish
// the write without delivering again.
TEST_F(Sending, AFailedWriteAfterDeliveryNeverLeadsToASecondDelivery) {
  put_card("work", "e1", "emailProposal", R"({"to":{"address":"a@b.c"},"body":"Hi"})");
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/work/messages", Reply::json(503, {{"error", "busy"}}));
  auto first = send("e1");
  ASSERT_FALSE(first.has_value());
  // The expected text comes from the same helper the sender uses, so the test holds the cause in
  // place and not the wording.
  EXPECT_EQ(first.error(), drafts::sent_but_not_recorded_text(backend::BackendError::http(503, R"({"error":"busy"})")));
  EXPECT_EQ(sends(), 1u);
  // At this point the message is out while the card still says pending, which is the gap the
  // remembered outcome closes.
  EXPECT_EQ(stored("work", "e1")["status"], "pending");

  // Send again: the card is written with the first delivery's outcome and
  // nothing is sent.
  auto second = send("e1");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, applied());
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(stored("work", "e1")["status"], "sent");
  // The id is that of the first delivery, so the whole outcome was remembered and not merely the
  // fact that something was sent.
  EXPECT_EQ(stored_payload("work", "e1")["sentMessageId"], "gmail-msg-1");

  // Once the card says so, a further Send is an ordinary send again.
  auto third = send("e1");
  ASSERT_TRUE(third.has_value());
  // The remembered outcome is used up by the successful write. If it stayed, this card could never
  // be sent again.
  EXPECT_EQ(sends(), 2u);
}

// The remembered outcome must be on disk, since the second call here goes through a new client.
// The store, the clock and the data folder stay the same, as they would for the same account after
// a restart.
TEST_F(Sending, TheDeliveredRecordOutlivesTheProcessState) {
  put_card("work", "s1", "slackProposal", R"({"target":"C0AAAAAAA1","body":"Hi"})");
  // The connection is dropped during the write-back, not during the send, so the delivery itself
  // succeeds and is recorded.
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/work/messages", Reply::dropped());
  ASSERT_FALSE(send("s1").has_value());
  // A new client, as after a restart, reads the record from the account's folder.
  client = make_client();
  auto again = send("s1");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, applied());
  EXPECT_EQ(sends(), 1u);
  std::lock_guard lock(recorded_mutex);
  EXPECT_EQ(recorded.size(), 1u);  // the mirror heard of the send once
}

TEST_F(Sending, ASecondSendWhileTheFirstIsUnderWayIsRefused) {
  put_card("work", "e1", "emailProposal", R"({"to":{"address":"a@b.c"},"body":"Hi"})");
  // The service takes the request but holds its answer until the signal "answer", which keeps the
  // first send open for as long as the test needs.
  svc.enqueue("POST", "/v1/send",
              Reply::stream({Chunk{R"({"message_id":"m1"})", std::chrono::milliseconds(0), "answer"}},
                            "application/json"));
  auto first = std::async(std::launch::async, [&] { return send("e1"); });
  // Waiting for the request to arrive makes sure the first send is the one under way. Without it
  // the second call could get in first and the roles would be swapped.
  ASSERT_TRUE(svc.wait_for_requests("POST", "/v1/send", 1));
  // The second call is turned away with an error at once; it does not queue behind the first.
  auto second = send("e1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), drafts::k_already_sending_text);
  // The signal has to come before get(), which would otherwise wait for a reply that is still
  // being held.
  svc.signal("answer");
  auto done = first.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, applied());
  EXPECT_EQ(sends(), 1u);
}

TEST_F(Sending, CardsThatCannotBeReadAreRejectedBeforeSending) {
  struct Case {
    std::string what;
    std::optional<std::string> kind;
    std::optional<std::string> payload;
    std::string error_start;
  };
  // Reading faults carry the prefix "decode: " before the reader's own text. An empty payload
  // counts as missing, just like null. A proposal in array form is refused as well, since outcomes
  // are stored as keys of an object.
  const Case cases[] = {
      {"no payload", "emailProposal", std::nullopt, "decode: missing_payload"},
      {"empty payload", std::nullopt, "", "decode: missing_payload"},
      {"plain draft without recipient", "draft", R"({"channel":"email","body":"b"})",
       "decode: missing field `recipient` at line 1 column"},
      {"duplicate key", "slackProposal", R"({"target":"C1","target":"C2"})", "decode: duplicate field `target`"},
      {"e-mail cc null", "emailProposal", R"({"to":{"address":"a@b.c"},"cc":null,"body":"x"})",
       "decode: invalid type: expected a list, found null at `cc`"},
      {"proposal in the array form", "slackProposal", R"(["C0AAAAAAA1","","Hi"])", "decode: payload_not_object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "bad-" + std::to_string(n++);
    put_card("work", id, c.kind, c.payload);
    auto reply = send(id);
    ASSERT_FALSE(reply.has_value()) << c.what;
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << c.what << ": " << reply.error();
  }
  // An id that is not in the chat API gives the same kind of error as an unreadable card.
  auto missing = send("no-such-card");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "decode: message_not_found");
  EXPECT_EQ(sends(), 0u);
  // These cards are not even marked as failed, in contrast to cards that read well and then fail a
  // check.
  EXPECT_TRUE(write_backs().empty());
}

TEST_F(Sending, PlainDraftsByChannel) {
  struct Case {
    std::string what;
    std::string payload;
    std::string body;  // the exact "v1/send" body, or empty when nothing is sent
    drafts::SendDraftReply reply;
  };
  // Plain drafts follow looser rules than proposals. The id is trimmed, but the body and the name
  // go out as written, an empty body is allowed, and a name equal to the id is still sent. A blank
  // handle gives way to the recipient. Channel names match by exact case, so "Slack" is not
  // "slack", and a draft with no one to send to gets the same "isn't supported yet" text, which
  // repeats the channel as given.
  const Case cases[] = {
      {"Slack: the handle", R"({"channel":"slack","recipient":" Priya ","recipientHandle":" U0AAAAAAA1 ","body":" hi "})",
       R"({"draft":" hi ","provider":"slack","target":{"id":"U0AAAAAAA1","name":" Priya "},"user_confirmed":true})",
       applied()},
      {"Slack: a handle written as an address gives way to the name",
       R"({"channel":"slack","recipient":"Priya","recipientHandle":"priya@example.com","body":"x"})",
       R"({"draft":"x","provider":"slack","target":{"id":"Priya","name":"Priya"},"user_confirmed":true})", applied()},
      {"e-mail: the recipient is the address",
       R"({"channel":"email","recipient":" sam@example.com ","recipientHandle":"  ","body":""})",
       R"({"draft":"","provider":"gmail","target":{"email":"sam@example.com","id":"sam@example.com",)"
       R"("name":" sam@example.com "},"user_confirmed":true})",
       applied()},
      {"Teams", R"({"channel":"teams","recipient":"  ","recipientHandle":"kim@example.com","body":"b"})",
       R"({"draft":"b","provider":"microsoft","target":{"email":"kim@example.com","id":"kim@example.com"},)"
       R"("user_confirmed":true})",
       applied()},
      {"Outlook", R"({"channel":"outlook","recipient":"Lee","recipientHandle":"lee@example.com","body":"b"})",
       R"({"draft":"b","provider":"microsoft","target":{"email":"lee@example.com","id":"lee@example.com",)"
       R"("name":"Lee"},"user_confirmed":true})",
       applied()},
      {"a channel in other letter case", R"({"channel":"Slack","recipient":"Priya","body":"x"})", "",
       failed("Slack sending isn't supported yet")},
      {"nobody to send to", R"({"channel":"email","recipient":" ","body":"x"})", "",
       failed("email sending isn't supported yet")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "plain-" + std::to_string(n++);
    put_card("work", id, "draft", c.payload);
    svc.clear();
    auto reply = send(id);
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.what;
    auto sent = svc.requests("POST", "/v1/send");
    // An empty body marks the cases that stop before the service. They must also leave the card
    // unwritten, because a plain draft has no place for an error text.
    if (c.body.empty()) {
      EXPECT_TRUE(sent.empty()) << c.what;
      EXPECT_TRUE(write_backs().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].body, c.body) << c.what;
    // Only the message's status changes; the payload is written back as it was.
    const json card = stored("work", id);
    EXPECT_EQ(card["status"], "sent") << c.what;
    // Both sides are parsed, so a change in key order passes and a change in a value does not.
    EXPECT_EQ(json::parse(card["payload_json"].get<std::string>()), json::parse(c.payload)) << c.what;
  }
  std::lock_guard lock(recorded_mutex);
  // Five drafts were sent, and the two for Slack were recorded. The channel is the one the service
  // reports, "D" and the id for these targets, not the id on the card. No workspace is given
  // because a plain draft names no account. The numbering runs on although the log was cleared
  // between cases.
  EXPECT_EQ(recorded, (std::vector<Recorded>{{"work", "DU0AAAAAAA1", "1765000000.000001", std::nullopt},
                                             {"work", "DPriya", "1765000000.000002", std::nullopt}}));
}

// The service's text reaches the user through the reply alone. A refused proposal would have the
// text written into its payload as well.
TEST_F(Sending, PlainDraftRefusedWritesNothing) {
  put_card("work", "p1", "draft", R"({"channel":"email","recipient":"a@b.c","body":"x"})");
  svc.enqueue("POST", "/v1/send", Reply::json(403, {{"error", "Gmail is not connected"}}));
  auto reply = send("p1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, failed("Gmail is not connected"));
  EXPECT_TRUE(write_backs().empty());
}

// A plain draft treats a failed write-back more mildly than a proposal does: the reply is still
// "applied" and the failure goes to the log. The delivery is remembered in the same way, so the
// next Send updates the card without sending again.
TEST_F(Sending, PlainDraftWriteFailureIsAWarningAndTheNextSendOnlyWrites) {
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  log::set_hook([&](log::Level level, std::string_view target, std::string_view message,
                    std::span<const log::Field> fields) {
    // Other messages pass through the same hook, so it keeps the warnings of the "drafts" target
    // and drops the rest.
    if (level != log::Level::Warn || target != "drafts") return;
    std::lock_guard lock(warnings_mutex);
    warnings.push_back(fmt::format("{} error={}", message, fields.empty() ? "" : fields[0].value));
  });
  put_card("work", "p1", "draft", R"({"channel":"slack","recipient":"x","recipientHandle":"C0AAAAAAA1","body":"x"})");
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/work/messages", Reply::json(500, {{"error", "no"}}));
  auto reply = send("p1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, applied());
  {
    std::lock_guard lock(warnings_mutex);
    // One warning is expected for the write-back as a whole, with the last cause in its first
    // field, and not one for each failing reply queued above.
    EXPECT_EQ(warnings, std::vector<std::string>{"send_delegation_draft: sent-status write-through failed (send "
                                                 "itself succeeded) error=http 500: {\"error\":\"no\"}"});
  }
  auto again = send("p1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, applied());
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(stored("work", "p1")["status"], "sent");
  // The hook refers to the local list and mutex, so it has to be removed before they go out of
  // scope.
  log::set_hook(nullptr);
  std::lock_guard lock(recorded_mutex);
  // Two calls of send led to one entry, because the second made no delivery of its own.
  EXPECT_EQ(recorded.size(), 1u);
}

// Replies can be followed only if the service names both the message and the channel. The first
// card gets both ids and is recorded; the second gets delivered_to without message_id, which still
// counts as sent but is not recorded.
TEST_F(Sending, SlackProposalIsMirroredOnlyWithBothIds) {
  put_card("work", "s1", "slackProposal",
           R"({"target":"C0AAAAAAA1","displayName":"#launch","body":" Shipped ","threadTs":"17.5","account":" T0ABC123 "})");
  // Snapshot and chips belong to e-mail proposals. Here they must show up neither in the request
  // nor in the card.
  auto reply = send("s1", R"({"ignored":true})", "<b>ignored</b>");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(sent_body().dump(),
            R"({"account":"T0ABC123","draft":"Shipped","provider":"slack","target":{"id":"C0AAAAAAA1","name":"#launch"},)"
            R"("thread_ts":"17.5","user_confirmed":true})");
  const json payload = stored_payload("work", "s1");
  EXPECT_EQ(payload["status"], "applied");
  // A Slack payload takes the status and the cleared error text, but no id of the sent message.
  EXPECT_FALSE(payload.contains("sentMessageId"));
  EXPECT_FALSE(payload.contains("bookingViewSnapshot"));

  put_card("work", "s2", "slackProposal", R"({"target":"C0AAAAAAA1","body":"Again"})");
  svc.enqueue("POST", "/v1/send", Reply::json(200, {{"delivered_to", "C0AAAAAAA1"}}));
  ASSERT_TRUE(send("s2").has_value());
  EXPECT_EQ(stored_payload("work", "s2")["status"], "applied");

  std::lock_guard lock(recorded_mutex);
  // The workspace T0ABC123 is the card's account after trimming.
  EXPECT_EQ(recorded, (std::vector<Recorded>{{"work", "C0AAAAAAA1", "1765000000.000001", "T0ABC123"}}));
}

// A contact book with Slack people of two workspaces.
class SlackSending : public Sending {
 protected:
  void SetUp() override {
    Sending::SetUp();
    // The database lies in the test's own folder and runs on the fixture's virtual clock, so no
    // test sees another's contacts.
    auto opened = contacts::open_contacts_database(data.path() / "contacts.sqlite", clock);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    contacts_store = *opened;
    auto resolver = std::make_shared<contacts::ContactResolver>();
    resolver->store = contacts_store;
    // The list of recent contacts is empty, which leaves the people added below as the one source
    // of names.
    resolver->recent = std::make_shared<contacts::RecentContactsCache>(
        std::make_shared<contacts::EmptyRecentContacts>(), clock);
    // The five people cover the ways a recipient can be looked up: Priya has an id in both
    // workspaces, Sam is known in T0HOME001 alone, Alex in T0WORK001 alone, and the last has an id
    // but no name.
    person("p1", "Priya Raman", "U0PRIYA001", "T0HOME001");
    person("p2", "Priya Raman", "U0PRIYA002", "T0WORK001");
    person("s1", "Sam Okoye", "U0SAMOK001", "T0HOME001");
    person("a1", "Alex Stone", "U0ALEXS001", "T0WORK001");
    person("n1", "", "U0NONAME01", "T0HOME001");
    contacts::testing::set_global_contact_resolver(resolver);
  }
  void TearDown() override {
    // The resolver is global and would outlive this fixture, so it is taken out before the rest is
    // torn down.
    contacts::testing::set_global_contact_resolver(nullptr);
    Sending::TearDown();
  }
  void person(std::string id, std::string name, std::string user, std::string team) {
    contacts::ContactRecord r;
    r.id = std::move(id);
    r.display_name = std::move(name);
    r.slack_user_id = std::move(user);
    r.slack_team_id = std::move(team);
    r.source = "roster";
    r.created_at = r.updated_at = 1'700'000'000;
    contacts::upsert_contact(*contacts_store, r);
  }
  std::shared_ptr<contacts::ContactStore> contacts_store;
};

TEST_F(SlackSending, RecipientOfAnotherWorkspaceIsRemappedOrRefused) {
  struct Case {
    std::string what;
    std::string payload;
    std::string target;  // the sent target, or the refusal
  };
  // A user id is checked when the account is a workspace id and the book places that user in
  // another workspace. The search then goes by name: U0PRIYA001 sent from T0WORK001 becomes
  // U0PRIYA002. The card's name is used first, then the book's, and the refusal names the id if
  // neither exists. A name found in the book serves the search and is not added to the target.
  // Unknown users, channels and accounts such as "home" go out unchanged.
  const Case cases[] = {
      {"remapped by the card's name", R"({"target":"U0PRIYA001","displayName":"Priya Raman","account":"T0WORK001"})",
       R"({"id":"U0PRIYA002","name":"Priya Raman"})"},
      {"remapped by the contact book's name", R"({"target":"U0PRIYA001","account":"T0WORK001"})",
       R"({"id":"U0PRIYA002"})"},
      {"nobody of that name there", R"({"target":"U0SAMOK001","displayName":"Sam","account":"T0WORK001"})",
       "Sam isn't in the Slack workspace you're sending from"},
      {"no name known: the id", R"({"target":"U0NONAME01","account":"T0WORK001"})",
       "U0NONAME01 isn't in the Slack workspace you're sending from"},
      {"a user of no known workspace", R"({"target":"U0NOBODY01","account":"T0WORK001"})",
       R"({"id":"U0NOBODY01"})"},
      {"the same workspace", R"({"target":"U0SAMOK001","account":"T0HOME001"})", R"({"id":"U0SAMOK001"})"},
      {"a channel is never remapped", R"({"target":"C0HOME0001","account":"T0WORK001"})", R"({"id":"C0HOME0001"})"},
      {"no workspace id as account", R"({"target":"U0SAMOK001","account":"home"})", R"({"id":"U0SAMOK001"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "ws-" + std::to_string(n++);
    json payload = json::parse(c.payload);
    // The body is added here to keep the table short. Without one the blank-body check would
    // refuse the card.
    payload["body"] = "Hello";
    put_card("work", id, "slackProposal", payload.dump());
    svc.clear();
    auto reply = send(id);
    ASSERT_TRUE(reply.has_value()) << c.what;
    // A leading brace tells an expected target from a refusal text.
    if (c.target.starts_with("{")) {
      EXPECT_EQ(*reply, applied()) << c.what;
      EXPECT_EQ(sent_body()["target"].dump(), c.target) << c.what;
    } else {
      EXPECT_EQ(*reply, failed(c.target)) << c.what;
      EXPECT_EQ(sends(), 0u) << c.what;
      // The refusal is stored in the card too, like the other failures of a proposal.
      EXPECT_EQ(stored_payload("work", id)["errorMessage"], c.target) << c.what;
    }
  }
}

TEST_F(SlackSending, NamesBecomeMentionTokens) {
  // The card names no account, so the mention is resolved without a sending workspace. The sent
  // text is also trimmed, while the stored one is not.
  put_card("work", "m1", "slackProposal", R"({"target":"C0LAUNCH01","body":"  thanks @Alex Stone for the review "})");
  ASSERT_TRUE(send("m1").has_value());
  EXPECT_EQ(sent_body()["draft"], "thanks <@U0ALEXS001> for the review");
  // The card keeps the text as written.
  EXPECT_EQ(stored_payload("work", "m1")["body"], "  thanks @Alex Stone for the review ");
}

}  // namespace
}  // namespace tallowmere::test
