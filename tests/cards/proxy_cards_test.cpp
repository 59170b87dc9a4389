// Gmail action and Linear issue cards: what each card is refused for, what
// reaches the integration proxy, and what every outcome of the proxy call
// becomes in the card.
#include <gtest/gtest.h>

#include "cards/executor.h"
#include "cards/integration_proxy.h"
#include "google_fixture.h"

namespace tallowmere::cards {
namespace {

using nlohmann::json;
using test::Reply;

// Hands payloads straight to the executor, with no stored card or session between. The result is
// read from three places: the returned status, the keys that the executor sets in the payload, and
// the proxy's request log.
class ProxyCards : public test::GoogleCardsFixture {
 protected:
  // The payload is taken by reference because the executor writes its result keys into it, and the
  // tests read them from there.
  CardStatus run(const std::string& kind, json& payload) {
    return execute_approved_proposal(*shared, kind, payload, nullptr);
  }
};

// Builds distinct ids from m0 up to n-1, used to test the limit from both sides with 50 and 51.
json ids(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// Ids and names are trimmed and blank ones dropped before the rules apply. A card whose only id is
// blank may therefore still name a thread, while a real id together with a thread is refused.
TEST_F(ProxyCards, GmailCardsAreCheckedThenSentOnce) {
  struct Case {
    json payload;
    json error;  // null: applied
    json sent;   // the proxy's body when applied
  };
  // A blank fromAccountKey does not hide the account field that follows it. The unknown action is
  // quoted trimmed but in its original case, 'Delete'. A missing action is reported as unknown,
  // whereas a wrong type, such as the number 3 or a null id list, makes the card malformed.
  const Case cases[] = {
      {{{"action", " Mark_Read "}, {"messageIds", {" a ", "", "b"}}},
       nullptr,
       {{"action", "mark_read"}, {"message_ids", {"a", "b"}}}},
      {{{"action", "archive"}, {"threadId", " t1 "}, {"messageIds", {" "}}, {"fromAccountKey", " "},
        {"account", " me@example.com "}},
       nullptr,
       {{"action", "archive"}, {"thread_id", "t1"}, {"account", "me@example.com"}}},
      {{{"action", "mark_unread"}, {"threadId", "  "}, {"messageIds", {"x"}}, {"fromAccountEmail", "e@x"}},
       nullptr,
       {{"action", "mark_unread"}, {"message_ids", {"x"}}, {"account", "e@x"}}},
      {{{"action", "archive"}, {"messageIds", ids(50)}}, nullptr, {{"action", "archive"}, {"message_ids", ids(50)}}},
      {{{"action", "archive"}, {"messageIds", ids(51)}}, "Too many messages in one action (51 > 50).", nullptr},
      {{{"messageIds", {"a"}}}, "Unknown Gmail action ''.", nullptr},
      {{{"action", " Delete "}, {"messageIds", {"a"}}}, "Unknown Gmail action 'Delete'.", nullptr},
      {{{"action", "archive"}, {"messageIds", {" ", ""}}}, "This Gmail action card has no message ids.", nullptr},
      {{{"action", "archive"}, {"threadId", "t"}, {"messageIds", {"a"}}},
       "This card targets both message ids and a thread — it can only use one.", nullptr},
      {{{"action", "archive"}, {"messageIds", nullptr}}, "This Gmail action card is malformed.", nullptr},
      {{{"action", 3}, {"messageIds", {"a"}}}, "This Gmail action card is malformed.", nullptr},
      {{{"action", "archive"}, {"messageIds", {1}}}, "This Gmail action card is malformed.", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    svc.clear();
    // Works on a copy, because the executor changes the payload and the table is const.
    json payload = tc.payload;
    EXPECT_EQ(run("gmail_modify_proposal", payload), tc.error.is_null() ? CardStatus::applied : CardStatus::failed);
    // For an applied card this expects null. Reading through a non-const json also gives null for
    // an absent key, so both forms pass.
    EXPECT_EQ(payload["errorMessage"], tc.error);
    auto sent = svc.requests("POST", "/integrations/google/gmail-modify");
    if (tc.error.is_null()) {
      ASSERT_EQ(sent.size(), 1u);
      // Compared as parsed JSON, so the order of keys does not matter here.
      EXPECT_EQ(sent[0].json(), tc.sent);
      EXPECT_EQ(sent[0].bearer(), "acc-1");
      // A thread counts as one change. Otherwise the count is that of the ids left after blanks
      // were dropped, so " a ", "" and "b" give 2.
      EXPECT_EQ(payload["modifiedCount"], tc.sent.contains("thread_id") ? 1 : tc.sent["message_ids"].size());
    } else {
      EXPECT_TRUE(sent.empty());
      // A refused card must not look as if a count had come back.
      EXPECT_FALSE(payload.contains("modifiedCount"));
    }
  }
}

// Checks the limits on each field from both sides, then that accepted cards are sent once with
// trimmed values and without their blank optional fields.
TEST_F(ProxyCards, LinearCardsAreCheckedThenSentOnce) {
  const std::string team = "0a1b2c3d-4e5f";
  const json card = {{"teamId", " " + team + " "}, {"title", " Fix login "}};
  struct Case {
    json payload;
    json error;  // null: applied
    json sent;
  };
  // Copies the base card and overwrites the given keys, so each case states just what differs from
  // a valid card. This local helper takes only the changes and hides the two-argument with() used
  // in the next test.
  auto with = [&](json changes) {
    json p = card;
    p.update(changes);
    return p;
  };
  // Priority 0 is a real value and is sent, whereas null is left out. Whole numbers outside 0 to 4
  // are unknown, and 2.5 or "2" is malformed. "ghijklmn" is as long as the valid "0a1b2c3d" but is
  // not hexadecimal. Capitals pass in an assignee id but not in the workspace key, where 15
  // characters are also too few.
  const Case cases[] = {
      {card, nullptr, {{"team_id", team}, {"title", "Fix login"}}},
      {with({{"priority", 0}, {"description", "  "}, {"assigneeId", " ABCDEF12 "}, {"accountKey", "0123456789abcdef"}}),
       nullptr,
       {{"team_id", team}, {"title", "Fix login"}, {"priority", 0}, {"assignee_id", "ABCDEF12"},
        {"account", "0123456789abcdef"}}},
      {with({{"priority", nullptr}, {"description", " Steps "}}), nullptr,
       {{"team_id", team}, {"title", "Fix login"}, {"description", "Steps"}}},
      {with({{"priority", 4}, {"title", std::string(255, 'x')}}), nullptr,
       {{"team_id", team}, {"title", std::string(255, 'x')}, {"priority", 4}}},
      {with({{"title", std::string(256, 'x')}}), "The issue title is too long (256 > 255).", nullptr},
      // Characters, not bytes: 255 two-byte letters fit.
      {with({{"title", [] { std::string t; for (int i = 0; i < 255; ++i) t += "é"; return t; }()}}), nullptr, nullptr},
      {with({{"priority", 5}}), "Unknown Linear priority '5'.", nullptr},
      {with({{"priority", -1}}), "Unknown Linear priority '-1'.", nullptr},
      {with({{"priority", "2"}}), "This Linear issue card is malformed.", nullptr},
      {with({{"priority", 2.5}}), "This Linear issue card is malformed.", nullptr},
      {with({{"teamId", "abc"}}), "This Linear issue card has an invalid team id.", nullptr},
      {with({{"teamId", " "}}), "This Linear issue card has no team.", nullptr},
      {with({{"teamId", "ghijklmn"}}), "This Linear issue card has an invalid team id.", nullptr},
      {with({{"title", ""}}), "This Linear issue card has no title.", nullptr},
      {with({{"assigneeId", "short"}}), "This Linear issue card has an invalid assignee id.", nullptr},
      {with({{"accountKey", "0123456789ABCDEF"}}), "This Linear issue card has an invalid workspace key.", nullptr},
      {with({{"accountKey", "0123456789abcde"}}), "This Linear issue card has an invalid workspace key.", nullptr},
  };
  for (const auto& tc : cases) {
    // Shortened because some titles run to 255 characters.
    SCOPED_TRACE(tc.payload.dump().substr(0, 200));
    svc.clear();
    json payload = tc.payload;
    EXPECT_EQ(run("linear_create_issue", payload), tc.error.is_null() ? CardStatus::applied : CardStatus::failed);
    EXPECT_EQ(payload["errorMessage"], tc.error);
    auto sent = svc.requests("POST", "/integrations/linear/create-issue");
    ASSERT_EQ(sent.size(), tc.error.is_null() ? 1u : 0u);
    // A null here on an applied case means that the body is not compared, as with the title of 255
    // two-byte letters, which takes 510 bytes.
    if (!tc.sent.is_null()) {
      EXPECT_EQ(sent[0].json(), tc.sent);
    }
    if (tc.error.is_null()) {
      EXPECT_TRUE(payload["issueIdentifier"].get<std::string>().starts_with("ENG-"));
      EXPECT_TRUE(payload["issueUrl"].get<std::string>().starts_with("https://linear.app/"));
    }
  }
}

// Puts the same reply in front of both card kinds to show how their texts differ, then covers
// sparse successes and a missing setup.
TEST_F(ProxyCards, ProxyOutcomesBecomeCardTexts) {
  const json gmail = {{"action", "archive"}, {"messageIds", {"a"}}};
  const json linear = {{"teamId", "0a1b2c3d"}, {"title", "T"}};
  struct Case {
    std::string what;
    std::optional<Reply> reply;  // none: the route answers
    std::string gmail_error;
    std::string linear_error;
  };
  // Every row carries a reply, and the loop dereferences it without a check, so a new row has to
  // supply one too. The "wrong shape" reply serves both kinds at once: modified is a string where
  // a number is needed, and issue is a string where an object is needed. The detail in the 500
  // body must not reach the card.
  const Case cases[] = {
      {"401", Reply::json(401, {{"e", 1}}), "Gmail rejected the token. Reconnect Google in Settings.",
       "Linear rejected the token. Reconnect Linear in Settings."},
      {"403", Reply::empty(403), "Gmail rejected the token. Reconnect Google in Settings.",
       "Linear rejected the token. Reconnect Linear in Settings."},
      {"404", Reply::empty(404), "Google isn't connected — connect Gmail in Settings.",
       "Linear isn't connected — connect Linear in Settings."},
      {"429", Reply::empty(429), "Too many Gmail actions — try again in a minute.",
       "Too many Linear actions — try again in a minute."},
      {"500", Reply::text(500, "secret server detail"), "Gmail update failed (500).", "Linear create failed (500)."},
      {"dropped", Reply::dropped(), "Network error. Try again.", "Network error. Try again."},
      {"not JSON", Reply::text(200, "<html>"), "Gmail returned an unexpected response.",
       "Linear returned an unexpected response."},
      {"wrong shape", Reply::json(200, {{"modified", "3"}, {"issue", "x"}}), "Gmail returned an unexpected response.",
       "Linear returned an unexpected response."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    svc.clear();
    svc.enqueue("POST", "/integrations/google/gmail-modify", *tc.reply);
    svc.enqueue("POST", "/integrations/linear/create-issue", *tc.reply);
    // Fresh copies for each row, so result keys from an earlier reply cannot satisfy a later
    // check.
    json g = gmail, l = linear;
    EXPECT_EQ(run("gmail_modify", g), CardStatus::failed);
    EXPECT_EQ(g["errorMessage"], tc.gmail_error);
    EXPECT_EQ(run("linear_create_issue_proposal", l), CardStatus::failed);
    EXPECT_EQ(l["errorMessage"], tc.linear_error);
    // Sent once each, whatever happened.
    EXPECT_EQ(svc.request_count(), 2u);
  }

  // An empty object is a success with nothing changed; an issue without a
  // URL is still created.
  svc.clear();
  svc.enqueue("POST", "/integrations/google/gmail-modify", Reply::json(200, json::object()));
  svc.enqueue("POST", "/integrations/linear/create-issue",
              Reply::json(200, {{"issue", {{"identifier", " ENG-7 "}, {"url", "  "}}}}));
  // Starts with an old error message, to show that a success resets it to null instead of leaving
  // it in the card.
  json g = with(gmail, {{"errorMessage", "old"}}), l = linear;
  EXPECT_EQ(run("gmail_modify", g), CardStatus::applied);
  EXPECT_EQ(g["modifiedCount"], 0);
  EXPECT_TRUE(g["errorMessage"].is_null());
  EXPECT_EQ(run("linear_create_issue", l), CardStatus::applied);
  EXPECT_EQ(l["issueIdentifier"], "ENG-7");
  // A blank URL is stored as null, so the card does not offer an empty link.
  EXPECT_TRUE(l["issueUrl"].is_null());

  // Not configured and not signed in: nothing is sent.
  svc.clear();
  // The placeholder is recognised even with blanks around it.
  auto unconfigured = google_client(" REPLACE_ME ");
  json g2 = gmail;
  // Calls the executor directly because run() is tied to the shared client, which is configured.
  EXPECT_EQ(execute_approved_proposal(*unconfigured, "gmail_modify", g2, nullptr), CardStatus::failed);
  EXPECT_EQ(g2["errorMessage"], "Your assistant isn't deployed yet.");
  // The sign-in is removed only now, so the failure above came from the configuration alone.
  ASSERT_TRUE(store->remove("access_token"));
  json l2 = linear;
  EXPECT_EQ(run("linear_create_issue", l2), CardStatus::failed);
  EXPECT_EQ(l2["errorMessage"], "Sign in to Kelu first.");
  // One count for both attempts, since the log was cleared before the first.
  EXPECT_EQ(svc.request_count(), 0u);
}

// An expired sign-in is not a reason to refresh or refuse here. The token goes to the proxy as
// stored, and the base address is cleaned up first.
TEST_F(ProxyCards, AnExpiredTokenIsSentAsItIsToABaseWithSlashes) {
  // No refresh before the proxy call: the stored token goes out unchanged.
  ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() - 10)));
  // Blanks around the address and two slashes at its end. Joined as they stand, they would give a
  // path starting with several slashes, while the target checked below has one.
  auto client = google_client(" " + svc.base_url() + "// ");
  json g = {{"action", "archive"}, {"messageIds", {"a"}}};
  EXPECT_EQ(execute_approved_proposal(*client, "gmail_modify", g, nullptr), CardStatus::applied);
  auto sent = svc.requests();
  // A refresh would have shown up as a second request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/integrations/google/gmail-modify");
  EXPECT_EQ(sent[0].bearer(), "acc-1");
}

}  // namespace
}  // namespace tallowmere::cards
