// Catch-up draft cards: the send request built from the reply target, the
// card marked after a send, rewrites asked once, edits and dismissals.
#include <gtest/gtest.h>

#include <thread>

#include "catchup/card_fixture.h"
#include "catchup/draft_commands.h"

namespace tallowmere::catchup {
namespace {

using nlohmann::json;
using test::Reply;

// Runs the send, rewrite, edit and dismiss commands on the fixture's client, then checks what the
// fake service was asked and what payload it now stores. A test files a card, may queue a failing
// or delayed reply, clears the journal where a count must cover one command alone, and turns the
// command's result into text so that success and error compare as plain strings. Two send tests
// depend on what the client remembers between calls: a send still under way, and a reply that went
// out while its card could not be marked.
json with(json base, const json& changes) {
  // The base is taken by value, so the shared target stays as it was: with(email, {{"sendable",
  // false}}) turns that one key over and keeps the address, thread and account.
  base.update(changes);
  return base;
}

class CatchupDrafts : public test::CatchupCardFixture {
 protected:
  // Folds three outcomes into one string: "true" for sent, "false" for a send that did not happen
  // or was refused, and otherwise the error text, so a test can tell a refusal from a failure.
  std::string send(const std::string& id) {
    auto sent = send_catchup_draft(*client, id);
    return sent ? (*sent ? "true" : "false") : sent.error();
  }
  // Gives the body of the returned card, or the error as text, which lets the rewrite and edit
  // tests compare either outcome with one string.
  std::string text_of(const std::expected<chat::ChatMessage, BackendError>& card) {
    return card ? card->body : backend::backend_error_to_string(card.error());
  }
};

// The bodies are compared as exact text, which works because nlohmann::json keeps object keys
// sorted. A key that has no value must be absent from the body, not null.
TEST_F(CatchupDrafts, SendRequestFollowsTheChannelAndTarget) {
  // The spaces around the address, thread id and account are deliberate: the expected bodies hold
  // them trimmed, whereas the sender and the draft go out untouched.
  const json email = {{"sendable", true}, {"email_to", " ann@example.com "}, {"gmail_thread_id", " t1 "},
                      {"gmail_message_id", "m1"}, {"account", " work "}};
  // A subject is trimmed and gets "Re: " unless it starts so in any case seen here: " RE: Friday "
  // stays "RE: Friday", " Friday " becomes "Re: Friday". A missing or blank one falls back to the
  // untrimmed sender, so " Ann " gives "Re:  Ann ". Slack addresses the user id first and the
  // channel id otherwise: U1 with C1 gives id U1, C1 alone gives id C1. A blank id counts as none,
  // and the channel name must match exactly, so "Email" sends nothing.
  const struct {
    json payload;
    std::string body;  // the "v1/send" body; empty: nothing is sent and the answer is false
  } cases[] = {
      {{{"channel", "email"}, {"sender", "Ann"}, {"draft", "Yes"}, {"reply_target", with(email, {{"subject", " RE: Friday "}})}},
       R"({"account":"work","draft":"Yes","in_reply_to_message_id":"m1","provider":"gmail","subject":"RE: Friday","target":{"email":"ann@example.com","id":"ann@example.com","name":"Ann"},"thread_id":"t1","user_confirmed":true})"},
      {{{"channel", "email"}, {"sender", " Ann "}, {"draft", ""}, {"reply_target", with(email, {{"subject", " Friday "}})}},
       R"({"account":"work","draft":"","in_reply_to_message_id":"m1","provider":"gmail","subject":"Re: Friday","target":{"email":"ann@example.com","id":"ann@example.com","name":" Ann "},"thread_id":"t1","user_confirmed":true})"},
      {{{"channel", "email"}, {"sender", " Ann "}, {"draft", " x "}, {"reply_target", {{"sendable", true}, {"email_to", "a@x"}}}},
       R"({"draft":" x ","provider":"gmail","subject":"Re:  Ann ","target":{"email":"a@x","id":"a@x","name":" Ann "},"user_confirmed":true})"},
      {{{"channel", "email"}, {"sender", "  "}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"email_to", "a@x"}, {"subject", " "}}}},
       R"({"draft":"x","provider":"gmail","subject":"Re:   ","target":{"email":"a@x","id":"a@x"},"user_confirmed":true})"},
      {{{"channel", "slack"}, {"draft", "ok"}, {"reply_target", {{"sendable", true}, {"slack_user_id", "U1"}, {"slack_channel_id", " C1 "}, {"slack_thread_ts", "1.2"}}}},
       R"({"draft":"ok","provider":"slack","target":{"channel_id":"C1","id":"U1"},"thread_ts":"1.2","user_confirmed":true})"},
      {{{"channel", "slack"}, {"draft", "ok"}, {"reply_target", {{"sendable", true}, {"slack_channel_id", "C1"}, {"gmail_thread_id", "t"}}}},
       R"({"draft":"ok","provider":"slack","target":{"channel_id":"C1","id":"C1"},"user_confirmed":true})"},
      {{{"channel", "linear"}, {"draft", "ok"}, {"reply_target", {{"sendable", true}, {"linear_issue_id", "ENG-1"}, {"linear_parent_comment_id", "c9"}}}},
       R"({"draft":"ok","parent_comment_id":"c9","provider":"linear","target":{"id":"ENG-1"},"user_confirmed":true})"},
      {{{"channel", "email"}, {"draft", "x"}}, ""},
      {{{"channel", "email"}, {"draft", "x"}, {"reply_target", with(email, {{"sendable", false}})}}, ""},
      {{{"channel", "Email"}, {"draft", "x"}, {"reply_target", email}}, ""},
      {{{"channel", "imessage"}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"imessage_handle", "+1555"}}}}, ""},
      {{{"channel", "email"}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"email_to", " \t"}}}}, ""},
      {{{"channel", "slack"}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"slack_user_id", " "}}}}, ""},
      {{{"channel", "linear"}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"linear_parent_comment_id", "c"}}}}, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Each row gets its own card id, so a mark left by an earlier send cannot affect a later row.
    const std::string id = "cu-" + std::to_string(n++);
    put_catchup_card(id, tc.payload);
    svc.clear();
    EXPECT_EQ(send(id), tc.body.empty() ? "false" : "true") << tc.payload.dump();
    const auto sent = svc.requests("POST", "/v1/send");
    if (tc.body.empty()) {
      EXPECT_TRUE(sent.empty()) << tc.payload.dump();
      // A draft that was not sent must not be written back either, or the card could claim a reply
      // that never left.
      EXPECT_TRUE(write_backs().empty());
      continue;
    }
    // ASSERT stops here when the count is wrong, because the next lines index the first request.
    ASSERT_EQ(sent.size(), 1u) << tc.payload.dump();
    EXPECT_EQ(sent[0].body, tc.body);
    EXPECT_EQ(sent[0].bearer(), "id-1");
  }
}

TEST_F(CatchupDrafts, ASentReplyMarksOnlyTheUserState) {
  // The key "zeta" means nothing to the command; it is there to show that unknown keys survive the
  // rewrite of the payload.
  put_catchup_card("c1", json{{"channel", "slack"}, {"draft", "On my way"}, {"zeta", {1, 2}}, {"user_state", "sent"},
                              {"reply_target", {{"sendable", true}, {"slack_user_id", "U1"}}}});
  EXPECT_EQ(send("c1"), "true");  // a card marked sent already goes out again when asked
  EXPECT_EQ(stored_payload("c1"),
            (json{{"channel", "slack"}, {"draft", "On my way"}, {"zeta", {1, 2}}, {"user_state", "sent"},
                  {"reply_target", {{"sendable", true}, {"slack_user_id", "U1"}}}}));
  // The write carries the whole row, so the status and the visible text must come back as they
  // were filed; a change there would alter the card beyond its mark.
  const auto row = write_backs().back().json();
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["body_plaintext"], "Drafted reply");
  EXPECT_EQ(row["payload_json"],
            R"({"channel":"slack","draft":"On my way","reply_target":{"sendable":true,"slack_user_id":"U1"},"user_state":"sent","zeta":[1,2]})");

  // Refused by the service: false, and the card is left alone.
  put_catchup_card("c2", json{{"channel", "slack"}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"slack_user_id", "U1"}}}});
  // Drops the write made for c1, so that the empty list below speaks for c2 alone.
  svc.clear();
  svc.enqueue("POST", "/v1/send", Reply::json(400, {{"error", "channel_not_found"}}));
  EXPECT_EQ(send("c2"), "false");
  EXPECT_TRUE(write_backs().empty());
  EXPECT_EQ(stored_payload("c2").count("user_state"), 0u);

  // A 503 is not tried again: the message may have gone out.
  svc.clear();
  svc.enqueue("POST", "/v1/send", Reply::text(503, "busy"));
  EXPECT_EQ(send("c2"), "false");
  // One request is the point here: a second attempt could deliver the same message twice.
  EXPECT_EQ(sends(), 1u);
}

TEST_F(CatchupDrafts, AReplyThatWentOutIsNotSentAgainWhenItsCardCouldNotBeMarked) {
  put_catchup_card("c1", json{{"channel", "email"}, {"draft", "Yes"}, {"reply_target", {{"sendable", true}, {"email_to", "a@x"}}}});
  // Three busy answers are enough to use up the attempts of the first card write. The queue is
  // then empty, and the write made by the second Send succeeds.
  for (int i = 0; i < 3; ++i) {
    svc.enqueue("POST", "/chat/sessions/catchup-default/messages", Reply::text(503, "busy"));
  }
  const std::string first = send("c1");
  EXPECT_NE(first, "true");
  // The error has to say that the message went out, otherwise the user would take the failure for
  // an unsent reply.
  EXPECT_NE(first.find("sent"), std::string::npos) << first;
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(stored_payload("c1").count("user_state"), 0u);

  // The client remembers that this reply was delivered, so this call answers "true" after the card
  // write alone and the send count stays at 1.
  EXPECT_EQ(send("c1"), "true");
  EXPECT_EQ(sends(), 1u) << "the second Send only marks the card";
  EXPECT_EQ(stored_payload("c1")["user_state"], "sent");
  // Marking the card ends that memory. The third call is a fresh request from the user, which
  // brings the count to 2.
  EXPECT_EQ(send("c1"), "true");
  EXPECT_EQ(sends(), 2u) << "once marked, a further Send is the user's own";
}

TEST_F(CatchupDrafts, ASecondSendWhileTheFirstIsUnderWayIsRefused) {
  put_catchup_card("c1", json{{"channel", "slack"}, {"draft", "x"}, {"reply_target", {{"sendable", true}, {"slack_user_id", "U1"}}}});
  // The reply is held back until the test signals "answer", which keeps the first send open for as
  // long as the second one needs.
  svc.enqueue("POST", "/v1/send", Reply::stream({test::Chunk{R"({"message_id":"1.2"})", {}, "answer"}}, "application/json"));
  std::string first;
  std::thread sender([&] { first = send("c1"); });
  const bool asked = svc.wait_for_requests("POST", "/v1/send", 1);
  // This must not be an ASSERT: returning early would destroy a thread that is still joinable, and
  // that ends the whole program.
  EXPECT_TRUE(asked);
  if (asked) {
    EXPECT_EQ(send("c1"), "This draft is already being sent.");
  }
  // Signalled even when the wait above failed, so that the join below is not left waiting for a
  // held reply.
  svc.signal("answer");
  sender.join();
  // Read only after the join, since the other thread writes this string.
  EXPECT_EQ(first, "true");
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(stored_payload("c1")["user_state"], "sent");
}

TEST_F(CatchupDrafts, NothingIsSentWhenTheCardCannotBeRead) {
  // Signed out before the thread was ever fetched: no cached copy stands in.
  ASSERT_TRUE(store->remove("id_token"));
  EXPECT_EQ(send("elsewhere"), "not signed in");
  ASSERT_TRUE(store->set("id_token", "id-1"));
  // Filed in the assistant thread on purpose: the lookup covers the catch-up thread alone, so an
  // existing id elsewhere still counts as not found.
  put_card("assistant", "elsewhere", "catchupDraft", R"({"channel":"email","draft":"x"})");
  // A JSON string is stored as it stands, so the payload is three spaces, which fails to parse;
  // the next card has no payload at all and gets its own error.
  put_catchup_card("blank", json("   "));
  put_card(std::string(k_catchup_thread), "none", "catchupDraft", std::nullopt);
  put_catchup_card("nodraft", json{{"channel", "email"}});
  EXPECT_EQ(send("elsewhere"), "decode: message_not_found");
  EXPECT_EQ(send("ELSEWHERE"), "decode: message_not_found");
  EXPECT_EQ(send("none"), "decode: missing_payload");
  EXPECT_TRUE(send("blank").starts_with("decode: ")) << send("blank");
  EXPECT_TRUE(send("nodraft").starts_with("decode: missing field `draft`"));
  EXPECT_EQ(sends(), 0u);
}

TEST_F(CatchupDrafts, RewriteAsksOnceAndStoresTheTrimmedText) {
  // The empty inbound texts and the null tone must be left out of the rewrite request, yet stay in
  // the stored payload.
  const json payload = {{"channel", "email"}, {"sender", "Ann"}, {"inbound", ""}, {"inbound_meta", ""}, {"tone", nullptr},
                        {"draft", "Yes, Friday works."}, {"user_state", "sent"}, {"keep", true}};
  put_catchup_card("c1", payload);
  const struct {
    std::optional<std::string> instruction;
    std::string sent;
  } cases[] = {
      {std::nullopt, std::string(k_default_rewrite_instruction)},
      {" \n ", std::string(k_default_rewrite_instruction)},
      {"  shorter  ", "shorter"},
  };
  // Follows the stored draft from row to row: the first request carries the original text, the
  // later ones the result of the rewrite before.
  std::string current = "Yes, Friday works.";
  for (const auto& tc : cases) {
    svc.clear();
    svc.enqueue("POST", "/chat/catchup/rewrite", Reply::json(200, {{"draft", "  Friday works!  "}, {"why", "tone"}}));
    EXPECT_EQ(text_of(regenerate_catchup_draft(*client, "c1", tc.instruction)), "Friday works!");
    const auto asked = svc.requests("POST", "/chat/catchup/rewrite");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json(), (json{{"draft", current}, {"instruction", tc.sent}, {"channel", "email"}, {"sender", "Ann"}}));
    EXPECT_EQ(asked[0].bearer(), "id-1");
    current = "Friday works!";
  }
  // Pins the length of the default instruction, so an accidental edit of its wording is likely to
  // show.
  EXPECT_EQ(k_default_rewrite_instruction.size(), 63u);
  // Everything but the draft is expected unchanged, even the "sent" mark, so a rewrite does not
  // reopen the card.
  json expected = payload;
  expected["draft"] = "Friday works!";
  EXPECT_EQ(stored_payload("c1"), expected);
  EXPECT_EQ(stored(std::string(k_catchup_thread), "c1")["body_plaintext"], "Friday works!");
  EXPECT_EQ(stored(std::string(k_catchup_thread), "c1")["status"], "pending");

  // Only an empty text is dropped: the single space in the inbound text and the leading space of
  // the tone go out as they are, and the missing sender adds no key.
  put_catchup_card("c2", json{{"channel", "slack"}, {"draft", "d"}, {"inbound", " "}, {"inbound_meta", "thread"}, {"tone", " warm"}});
  svc.clear();
  ASSERT_TRUE(regenerate_catchup_draft(*client, "c2", std::nullopt).has_value());
  EXPECT_EQ(svc.requests("POST", "/chat/catchup/rewrite")[0].body,
            R"({"channel":"slack","draft":"d","inbound":" ","inbound_meta":"thread","instruction":")" +
                std::string(k_default_rewrite_instruction) + R"(","tone":" warm"})");
}

TEST_F(CatchupDrafts, AFailedRewriteLeavesTheCardAlone) {
  put_catchup_card("c1", json{{"channel", "email"}, {"draft", "Old"}});
  put_catchup_card("local", json{{"channel", "email"}, {"draft", "Old"}, {"local", true}});
  // An array with the fields in order is refused too; the payload has to be an object, as its
  // other keys must be kept.
  put_catchup_card("array", json::array({"email", "", "", "", nullptr, "Old"}));
  const struct {
    std::string id;
    std::optional<Reply> reply;
    std::string error;
    // Zero means the card was refused before the service was asked. The 503 row expects 1, so a
    // rewrite is not repeated when the service is busy.
    std::size_t rewrites;
  } cases[] = {
      {"c1", Reply::json(200, {{"draft", " \t "}}), "decode: empty_rewrite", 1},
      {"c1", Reply::json(200, {{"text", "x"}}), "decode: missing field `draft`", 1},
      {"c1", Reply::json(200, {{"draft", 5}}), "decode: invalid type", 1},
      {"c1", Reply::text(500, "oops"), "http 500: oops", 1},
      {"c1", Reply::text(503, "busy"), "http 503: busy", 1},
      {"local", std::nullopt, "decode: local_draft_not_syncable", 0},
      {"array", std::nullopt, "decode: bad payload json: not a JSON object", 0},
  };
  for (const auto& tc : cases) {
    svc.clear();
    if (tc.reply) svc.enqueue("POST", "/chat/catchup/rewrite", *tc.reply);
    const std::string got = text_of(regenerate_catchup_draft(*client, tc.id, std::nullopt));
    // Compared by prefix, because some decode errors go on with further detail.
    EXPECT_TRUE(got.starts_with(tc.error)) << got;
    EXPECT_EQ(requests_to("POST", "/chat/catchup/rewrite"), tc.rewrites);
    EXPECT_TRUE(write_backs().empty());
  }
  EXPECT_EQ(stored_payload("c1")["draft"], "Old");
}

TEST_F(CatchupDrafts, EditAndDismiss) {
  put_catchup_card("c1", json{{"channel", "email"}, {"draft", "Old"}, {"x", "kept"}});
  put_catchup_card("local", json{{"channel", "email"}, {"draft", "Old"}, {"local", true}});
  EXPECT_EQ(text_of(edit_catchup_draft(*client, "c1", "\n New text \t")), "New text");
  EXPECT_EQ(stored_payload("c1"), (json{{"channel", "email"}, {"draft", "New text"}, {"x", "kept"}}));
  svc.clear();
  EXPECT_EQ(text_of(edit_catchup_draft(*client, "c1", "  ")), "decode: empty_draft");
  EXPECT_EQ(svc.request_count(), 0u) << "a blank edit is refused before the thread is fetched";
  // Unlike the blank text, this refusal needs the stored card, since the local flag is in its
  // payload.
  EXPECT_EQ(text_of(edit_catchup_draft(*client, "local", "x")), "decode: local_draft_not_syncable");
  EXPECT_TRUE(write_backs().empty());

  // Dismissal deletes without reading the card, local drafts too; gone already is fine.
  svc.clear();
  EXPECT_TRUE(dismiss_catchup_draft(*client, "local").has_value());
  // No card has this id, and the delete still succeeds. The slash must be escaped as %2F, or it
  // would split the id into two path segments.
  EXPECT_TRUE(dismiss_catchup_draft(*client, "a/b").has_value());
  std::vector<std::string> sent;
  for (const auto& r : svc.requests()) sent.push_back(r.method + " " + r.target);
  EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /chat/sessions/catchup-default/messages/local",
                                            "DELETE /chat/sessions/catchup-default/messages/a%2Fb"}));
}

}  // namespace
}  // namespace tallowmere::catchup
