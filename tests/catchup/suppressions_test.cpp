// Catch-up suppressions against the fake service: the records the UI gets,
// the bodies and paths sent, and which failures are tried again.
#include <gtest/gtest.h>

#include "catchup/catchup_fixture.h"
#include "catchup/suppressions.h"

namespace tallowmere::catchup {
namespace {

using nlohmann::json;
using test::Reply;

// Lists, creates and deletes suppressions through the fixture's client and checks both the result
// and the requests recorded on the way. Records put into the catchup fake are what it answers
// from, and a reply queued on svc is served in place of the fake's own, which is how malformed
// bodies and failures are produced. A queued reply is used up by one request, so a retry needs one
// of its own or reaches the fake.
class Suppressions : public test::CatchupFixture {};

// Gives list and create results a common text form. Because the JSON is dumped, the comparisons
// cover key order as well as values.
std::string text_of(const std::expected<tallowmere::json::OrderedJson, BackendError>& value) {
  return value ? tallowmere::json::dump(*value) : backend::backend_error_to_string(value.error());
}

TEST_F(Suppressions, ListedRecordsReachTheUiInCamelCase) {
  // This record uses the snake_case names, has no domain and carries an unknown key.
  catchup->put_suppression({{"id", "s1"},
                            {"sender_email", "ann@example.com"},
                            {"label", "Ann"},
                            {"rule_text", "Newsletters"},
                            {"created_at", "2026-11-30T08:00:00Z"},
                            {"extra", {1, 2}}});
  // The same fields in camelCase, which are accepted as well. A null domain here and a missing one
  // above both reach the UI as null.
  catchup->put_suppression({{"id", "s2"},
                            {"senderEmail", "bob@example.com"},
                            {"domain", nullptr},
                            {"label", "Bob"},
                            {"createdAt", "t2"}});
  EXPECT_EQ(text_of(list_suppressions(*client())),
            R"([{"id":"s1","senderEmail":"ann@example.com","domain":null,"label":"Ann","ruleText":"Newsletters","createdAt":"2026-11-30T08:00:00Z"},)"
            R"({"id":"s2","senderEmail":"bob@example.com","domain":null,"label":"Bob","ruleText":null,"createdAt":"t2"}])");
  const auto sent_list = svc.requests("GET", "/chat/catchup/suppressions");
  ASSERT_EQ(sent_list.size(), 1u);
  // These calls send the id token, whereas the mail thread and voice profile calls send the access
  // token.
  EXPECT_EQ(sent_list[0].bearer(), "id-1");
}

TEST_F(Suppressions, ListRepliesAreReadWhole) {
  const json good = {{"id", "s1"}, {"sender_email", "a@x"}, {"label", "A"}, {"created_at", "t"}};
  // A missing list reads as empty, but a null one is a fault. One bad record fails the whole list
  // instead of being skipped. A record with both sender_email and senderEmail counts as having the
  // same field twice, and the fault gives the camelCase name.
  const struct {
    std::string reply;
    std::string answer;  // "decode: …" prefix for a fault
  } cases[] = {
      {"{}", "[]"},
      {R"({"suppressions":[],"next":5})", "[]"},
      {R"({"suppressions":null})", "decode: "},
      {R"({"suppressions":[{"id":"s1","sender_email":"a@x","created_at":"t"}]})", "decode: missing field `label`"},
      {R"({"suppressions":[{"id":null,"sender_email":"a@x","label":"A","created_at":"t"}]})", "decode: "},
      {R"({"suppressions":[{"id":"s","sender_email":"a@x","senderEmail":"b@x","label":"A","created_at":"t"}]})",
       "decode: duplicate field `senderEmail`"},
      {R"({"suppressions":[],"suppressions":[]})", "decode: duplicate field `suppressions`"},
      {R"({"suppressions":[{"id":"s","sender_email":"a@x","label":"A","created_at":"t","domain":3}]})", "decode: "},
      {"not json", "decode: "},
  };
  for (const auto& tc : cases) {
    svc.clear();
    svc.enqueue("GET", "/chat/catchup/suppressions", Reply::text(200, tc.reply, "application/json"));
    const std::string got = text_of(list_suppressions(*client()));
    EXPECT_TRUE(got.starts_with(tc.answer)) << tc.reply << " -> " << got;
    EXPECT_EQ(svc.request_count(), 1u) << "a reply that cannot be read is not asked for again";
  }
}

TEST_F(Suppressions, CreateSendsTrimmedValuesAndPassesTheDedupFlagOn) {
  // The values are address, name, subject and snippet in that order. The name is blank and the
  // snippet absent, so neither key appears in the body.
  auto created = create_suppression(*client(), {" ann@example.com \t", std::string("   "), std::string(" Hi there "),
                                                std::nullopt});
  ASSERT_TRUE(created.has_value()) << text_of(created);
  EXPECT_EQ(tallowmere::json::dump(*created),
            R"({"suppression":{"id":"sup-1","senderEmail":"ann@example.com","domain":"example.com","label":"ann@example.com","ruleText":"Subject: Hi there","createdAt":"2026-12-01T10:00:00Z"},"deduped":false})");
  EXPECT_EQ(svc.requests().back().body, R"({"sender_email":"ann@example.com","subject":"Hi there"})");

  // Depends on the record created above. The address goes out with its capitals as typed, and the
  // answer still reports it as a duplicate.
  auto again = create_suppression(*client(), {"ANN@example.com", std::string(" Ann "), std::nullopt, std::string("x")});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["deduped"], true);
  EXPECT_EQ(svc.requests().back().body, R"({"sender_email":"ANN@example.com","sender_name":"Ann","snippet":"x"})");

  // The reply has no "deduped" key, which reads as false. The domain is null although the address
  // has a host part, so it is taken from the reply and not worked out by the client.
  svc.enqueue("POST", "/chat/catchup/suppressions",
              Reply::json(200, {{"suppression", {{"id", "s"}, {"senderEmail", "a@x"}, {"label", "A"}, {"createdAt", "t"}}}}));
  EXPECT_EQ(text_of(create_suppression(*client(), {"a@x"})),
            R"({"suppression":{"id":"s","senderEmail":"a@x","domain":null,"label":"A","ruleText":null,"createdAt":"t"},"deduped":false})");
  // The flag may be missing, but the record may not.
  svc.enqueue("POST", "/chat/catchup/suppressions", Reply::json(200, {{"deduped", true}}));
  EXPECT_TRUE(text_of(create_suppression(*client(), {"a@x"})).starts_with("decode: missing field `suppression`"));
}

TEST_F(Suppressions, DeleteEncodesTheIdAsOneSegment) {
  // The slash would split the path in two and the percent sign would start an escape if they were
  // sent as they are.
  catchup->put_suppression({{"id", "a/b %c"}, {"sender_email", "a@x"}, {"label", "A"}, {"created_at", "t"}});
  // The outer spaces are trimmed before encoding and the inner one is kept, so "  a/b %c " becomes
  // a%2Fb%20%25c.
  ASSERT_TRUE(delete_suppression(*client(), "  a/b %c ").has_value());
  EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /chat/catchup/suppressions/a%2Fb%20%25c"});
  EXPECT_TRUE(catchup->suppressions().empty());
  // Gone already: what the user wanted.
  svc.clear();
  EXPECT_TRUE(delete_suppression(*client(), "a/b %c").has_value());
  EXPECT_EQ(svc.request_count(), 1u);
}

TEST_F(Suppressions, RetryableFailuresGetThreeAttemptsOthersOne) {
  // 429, 500 and 503 are tried again, up to three attempts, while 400 ends the call at once. In
  // the last row the 404 counts as success, because the record no longer exists.
  const struct {
    std::vector<int> statuses;
    std::size_t attempts;
    std::string error;  // empty: success
  } cases[] = {
      {{503, 503, 503}, 3, "http 503: busy"},
      {{503, 200}, 2, ""},
      {{400}, 1, "http 400: busy"},
      {{429, 500, 404}, 3, ""},  // the third attempt finds it gone
  };
  for (const auto& tc : cases) {
    svc.clear();
    // Clearing the service does not reset the clock, so the sleeps of earlier rows have to be
    // subtracted.
    const auto sleeps_before = clock->sleeps().size();
    for (int status : tc.statuses) {
      svc.enqueue("DELETE", "/chat/catchup/suppressions/*",
                  status == 200 ? Reply::json(200, {{"ok", true}}) : Reply::text(status, "busy"));
    }
    auto done = delete_suppression(*client(), "s9");
    EXPECT_EQ(svc.request_count(), tc.attempts);
    EXPECT_EQ(done ? std::string() : backend::backend_error_to_string(done.error()), tc.error);
    const auto sleeps = clock->sleeps();
    // There is a wait between attempts but none after the last: three attempts sleep twice, one
    // attempt not at all.
    ASSERT_EQ(sleeps.size() - sleeps_before, tc.attempts - 1);
    for (std::size_t i = sleeps_before; i < sleeps.size(); ++i) {
      // The upper limit doubles with each wait, 300 ms and then 600 ms, and the wait may fall
      // anywhere in the upper half: 150 to 300 ms, then 300 to 600 ms.
      const auto d = std::chrono::milliseconds(300 << (i - sleeps_before));
      EXPECT_GE(sleeps[i], d / 2);
      EXPECT_LE(sleeps[i], d);
    }
  }
}

TEST_F(Suppressions, NothingIsSentWithoutWhatTheCallNeeds) {
  // The base is a placeholder too, yet the blank address is what gets reported: arguments are
  // checked before configuration.
  EXPECT_EQ(text_of(create_suppression(*client(std::string("REPLACE_ME")), {"  "})), "decode: missing_sender_email");
  // U+3000 is the ideographic space, so trimming has to cover Unicode whitespace and not just
  // ASCII.
  auto blank_id = delete_suppression(*client(std::string("REPLACE_ME")), " \u3000 ");
  EXPECT_EQ(backend::backend_error_to_string(blank_id.error()), "decode: missing_suppression_id");
  EXPECT_EQ(text_of(list_suppressions(*client(std::string("  ")))), "backend not configured");
  // Removing the id token is enough to count as signed out for all three calls. It comes last
  // because the checks above run while signed in.
  ASSERT_TRUE(store->remove("id_token"));
  EXPECT_EQ(text_of(list_suppressions(*client())), "not signed in");
  EXPECT_EQ(text_of(create_suppression(*client(), {"a@x"})), "not signed in");
  EXPECT_EQ(backend::backend_error_to_string(delete_suppression(*client(), "s1").error()), "not signed in");
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::catchup
