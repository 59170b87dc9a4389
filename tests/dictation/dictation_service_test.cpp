// The dictation's service calls against the fake service: what is sent,
// once, and how every answer (or none) becomes the page's reply, which
// never fails because of the service.
#include <gtest/gtest.h>

#include "backend/auth.h"
#include "backend/mod.h"
#include "dictation/service.h"
#include "dictation/vocabulary.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_dictation.h"

namespace tallowmere::dictation {
namespace {

using test::Reply;
using J = nlohmann::json;

// The HTTP client and the secret store are held apart from the backend client, so build() can
// replace the client in the middle of a test and the new one is still signed in through the same
// store.
class DictationServiceTest : public ::testing::Test {
 protected:
  // The fake must be running before build(), which takes its address from it. A failed ASSERT here
  // keeps the test body from running with null pointers.
  void SetUp() override {
    ASSERT_TRUE(svc.start().has_value());
    auto made = backend::HttpClient::create(backend::backend_http_settings());
    ASSERT_TRUE(made.has_value()) << made.error();
    http = *made;
    build(svc.base_url());
    // The tokens are written through this client but land in the shared store. The service calls
    // send "id-1" as their bearer, not "access-1".
    backend::store_tokens(*client, "access-1", "id-1", "refresh-1", 3600);
  }

  // Only the chat base varies between tests; the other addresses stay on the fake, so a request
  // that went to one of them would be recorded as well.
  void build(std::string chat_base) {
    const std::string base = svc.base_url();
    client = backend::BackendClient::create(
        {.config = backend::BackendConfig{svc.host_and_port(), "client-1", "tallowmere://auth", base, base,
                                          std::move(chat_base), base, base, base},
         .http = http,
         .store = store});
  }

  // Compares replies as serialized text, so an expected string also fixes the order of the keys
  // and which keys are absent.
  std::string clean(const CleanupRequest& request) { return json::dump(to_json(clean_dictation(*client, request))); }

  test::FakeService svc;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<backend::BackendClient> client;
};

TEST_F(DictationServiceTest, CleanupRepliesForEveryAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    const char* expected;
    bool counted = true;
  };
  // An answer with a blank text, U+3000 included, becomes filler only even when the service says
  // false, while an unusable answer gives a bare empty text without that mark. An empty app_kind
  // is dropped. The array form is read by position: "Ok.", 2, false, "mail" are text, allowance,
  // filler flag and kind. One bad field, such as an allowance of -1, discards the whole answer,
  // its text included. Each known 402 code passes on only its own date: resets_at for
  // taste_depleted, renews_at for plus_depleted.
  const Case cases[] = {
      {"cleaned", Reply::json(200, {{"text", " Hi Ann. "}, {"app_kind", "chat"}, {"taste_remaining", 4}}),
       R"({"text":" Hi Ann. ","appKind":"chat","tasteRemaining":4})"},
      {"blank text", Reply::json(200, {{"text", " \u3000"}, {"filler_only", false}, {"app_kind", ""}}),
       R"({"text":"","fillerOnly":true})"},
      {"filler only wins", Reply::json(200, {{"text", "Um."}, {"filler_only", true}}), R"({"text":"","fillerOnly":true})"},
      {"null text", Reply::json(200, {{"text", nullptr}}), R"({"text":"","fillerOnly":true})"},
      {"empty text", Reply::json(200, {{"text", ""}, {"app_kind", "mail"}}), R"({"text":"","fillerOnly":true,"appKind":"mail"})"},
      {"empty body", Reply::text(200, "", "application/json"), R"({"text":""})"},
      {"array form", Reply::json(200, J::array({"Ok.", 2, false, "mail"})),
       R"({"text":"Ok.","appKind":"mail","tasteRemaining":2})"},
      {"negative allowance", Reply::json(200, {{"text", "Ok."}, {"taste_remaining", -1}}), R"({"text":""})"},
      {"duplicate key", Reply::text(200, R"({"text":"a","text":"b"})", "application/json"), R"({"text":""})"},
      {"not json", Reply::text(200, "<html>", "text/html"), R"({"text":""})"},
      {"taste depleted", Reply::json(402, {{"code", "taste_depleted"}, {"resets_at", "R"}, {"renews_at", "N"}}),
       R"({"text":"","code":"taste_depleted","resetsAt":"R"})"},
      {"plus depleted", Reply::json(402, {{"code", "plus_depleted"}, {"resets_at", "R"}, {"renews_at", "N"}}),
       R"({"text":"","code":"plus_depleted","renewsAt":"N"})"},
      {"other code", Reply::json(402, {{"code", "Taste_Depleted"}}), R"({"text":""})"},
      {"server error", Reply::json(500, {{"text", "x"}}), R"({"text":""})"},
      // The HTTP client itself may reopen a pooled connection that died
      // before any answer, so only the reply is checked.
      {"dropped", Reply::dropped(), R"({"text":""})", false},
  };
  for (const auto& c : cases) {
    // Forgets the requests of the case before, so the count below belongs to this case alone.
    svc.clear();
    svc.enqueue("POST", "/chat/dictation", c.reply);
    EXPECT_EQ(clean({.transcript = "hi ann"}), c.expected) << c.name;
    // Sent once: a retried clean-up could be counted twice.
    if (c.counted) {
      EXPECT_EQ(svc.requests("POST", "/chat/dictation").size(), 1u) << c.name;
    }
  }
}

TEST_F(DictationServiceTest, CleanupBodyCutsContextAndRevisesOnlyOnExactMode) {
  // Both calls below are answered by these routes, as nothing is queued for them.
  test::install_dictation_routes(svc);
  const std::string title(200, 't');
  std::string hint;
  // 90 characters of two bytes make 180 bytes. The limit is 80 characters, so 160 bytes must
  // remain; a limit counted in bytes would leave only 40 characters.
  for (int i = 0; i < 90; ++i) hint += "\xC3\xA9";
  // Absent and empty fields mix here on purpose. The empty bundle id and the missing context_after
  // are left out of the body, but the empty transcript is sent, and so is the empty previous_text
  // because the mode is exactly "revise".
  CleanupRequest request{.transcript = "",
                         .app_context = "Slack",
                         .app_bundle_id = "",
                         .window_title = title,
                         .screen_context = std::string(3000, 's'),
                         .recipient_hint = hint,
                         .context_before = std::string(500, 'b'),
                         .context_after = std::nullopt,
                         .mode = "revise",
                         .previous_text = ""};
  EXPECT_EQ(clean(request), R"({"text":"","fillerOnly":true,"appKind":"other"})");
  auto sent = svc.requests("POST", "/chat/dictation").back();
  EXPECT_EQ(sent.bearer(), "id-1");
  // The title is cut from 200 to 160 characters and the screen text from 3000 to 2500, while the
  // 500 characters before the caret pass whole.
  J expected = {{"transcript", ""},
                {"app_context", "Slack"},
                {"window_title", std::string(160, 't')},
                {"screen_context", std::string(2500, 's')},
                {"recipient_hint", hint.substr(0, 160)},  // 80 two-byte characters
                {"context_before", std::string(500, 'b')},
                {"mode", "revise"},
                {"previous_text", ""}};
  // nlohmann::json keeps its keys sorted, so this text comparison requires a compact body with
  // sorted keys, whatever order the list above has.
  EXPECT_EQ(sent.body, expected.dump());
  // The mode is matched with its case. Any other spelling drops the mode, and previous_text goes
  // with it.
  request.mode = "Revise";
  (void)clean(request);
  EXPECT_FALSE(svc.requests("POST", "/chat/dictation").back().json().contains("mode"));
  EXPECT_FALSE(svc.requests("POST", "/chat/dictation").back().json().contains("previous_text"));
}

TEST_F(DictationServiceTest, NothingIsSentUnconfiguredOrSignedOut) {
  test::install_dictation_routes(svc);
  // With either value as the chat base, the calls return their empty results without trying the
  // network.
  for (const char* base : {"  ", "https://REPLACE_ME"}) {
    build(base);
    EXPECT_EQ(clean({.transcript = "hi"}), R"({"text":""})");
    EXPECT_EQ(dictation_upsell(*client, "hi", std::nullopt), "");
    // This call returns nothing to compare; the request count at the end of the test covers it.
    post_dictation_correction(*client, {"a", "b", "c", "", std::nullopt});
  }
  // The working base comes back first, so that the missing token is the only reason left for
  // sending nothing.
  build(svc.base_url());
  // Only the id token goes; the other stored tokens stay, and they alone must not lead to a
  // request.
  ASSERT_TRUE(store->remove("id_token").has_value());
  EXPECT_EQ(clean({.transcript = "hi"}), R"({"text":""})");
  // Counts requests on every path of the fake, not just those of the dictation.
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(DictationServiceTest, CorrectionIsSentOnceAndItsAnswerIgnored) {
  // A server error is the answer here, so a retry would show up as a second request.
  svc.enqueue("POST", "/chat/dictation/correction", Reply::json(500, {{"error", "down"}}));
  // The hint is trimmed before it is cut to 80 characters. Cut first, the two leading spaces would
  // count and only 78 letters would remain. The empty kind is sent as "unknown".
  post_dictation_correction(*client, {"teh cat", "Teh cat.", "The cat.", "", "  " + std::string(100, 'h') + " "});
  ASSERT_EQ(svc.requests("POST", "/chat/dictation/correction").size(), 1u);
  J expected = {{"raw_transcript", "teh cat"}, {"inserted", "Teh cat."}, {"corrected", "The cat."},
                {"app_kind", "unknown"},       {"recipient_hint", std::string(80, 'h')}};
  EXPECT_EQ(svc.requests().back().body, expected.dump());
  // A hint of nothing but whitespace is left out of the body instead of being sent empty, and a
  // kind that is given passes unchanged.
  post_dictation_correction(*client, {"a", "b", "c", "mail", " \t "});
  EXPECT_EQ(svc.requests().back().body, (J{{"raw_transcript", "a"}, {"inserted", "b"}, {"corrected", "c"},
                                           {"app_kind", "mail"}}.dump()));
}

TEST_F(DictationServiceTest, UpsellTipOrEmpty) {
  struct Case {
    Reply reply;
    std::string tip;
  };
  // Only a well-formed 200 answer yields a tip, as an object or by position in an array. Unknown
  // keys are ignored, but a repeated key spoils the answer, and the tip in a 404 body is not used.
  const Case cases[] = {
      {Reply::json(200, {{"tip", "Try saying 'new line'."}, {"other", 1}}), "Try saying 'new line'."},
      {Reply::json(200, J::array({"From an array."})), "From an array."},
      {Reply::json(200, {{"tip", nullptr}}), ""},
      {Reply::json(404, {{"tip", "no"}}), ""},
      {Reply::text(200, R"({"tip":"a","tip":"b"})", "application/json"), ""},
  };
  for (const auto& c : cases) {
    svc.enqueue("POST", "/chat/dictation-upsell", c.reply);
    EXPECT_EQ(dictation_upsell(*client, "hello", std::nullopt), c.tip);
  }
  // The missing application is sent as null here, whereas the clean-up leaves absent fields out.
  EXPECT_EQ(svc.requests().front().body, R"({"app_context":null,"transcript":"hello"})");
}

TEST(GlossaryPrompt, KeepsUsableTermsWithinTheBudget) {
  // Terms are trimmed and a tab inside one becomes a space. Duplicates are matched with their
  // case, so "tallowmere" stays beside "Tallowmere".
  EXPECT_EQ(glossary_prompt({"  Tallowmere ", "Tallowmere", "tallowmere", "Kelu\tAI"}),
            "Glossary: Tallowmere, tallowmere, Kelu AI.");
  // Without a usable term there is no prompt at all, rather than a heading with an empty list.
  EXPECT_EQ(glossary_prompt({}), std::nullopt);
  EXPECT_EQ(glossary_prompt({" ", "\t\n"}), std::nullopt);
  // 40 units are accepted, 41 are not (an emoji counts two), and later terms
  // are still considered.
  const std::string forty(40, 'a');
  // 39 letters plus an emoji are 40 characters but 41 units, so counting characters would wrongly
  // accept this term.
  const std::string emoji_41 = std::string(39, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(glossary_prompt({emoji_41, forty, "c"}), "Glossary: " + forty + ", c.");
  // The 101st distinct term and all after it are dropped.
  std::vector<std::string> many;
  // Yields t0 to t104, all distinct; the first hundred end at t99.
  for (int i = 0; i < 105; ++i) many.push_back("t" + std::to_string(i));
  const auto prompt = glossary_prompt(many);
  ASSERT_TRUE(prompt);
  // The full stop closes the prompt, so this finds t99 only as its last term.
  EXPECT_NE(prompt->find(", t99."), std::string::npos);
  EXPECT_EQ(prompt->find("t100"), std::string::npos);
  // The first term past 1498 units ends the list, even if a later one fits.
  std::vector<std::string> long_terms;
  // Each term has 39 units and the digit keeps repeated letters distinct. With ", " between them,
  // 36 terms take 36 * 39 + 35 * 2 = 1474 units and the 37th would bring 1515, past the limit. The
  // "x" would fit at 1477 and must still be missing.
  for (int i = 0; i < 37; ++i) long_terms.push_back(std::string(38, static_cast<char>('a' + i % 26)) + std::to_string(i % 10));
  long_terms.push_back("x");
  const auto cut = glossary_prompt(long_terms);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->find(", x."), std::string::npos);
  // "Glossary: " is 10 bytes and the full stop 1, which with 1498 makes 1509.
  EXPECT_LE(cut->size(), 1509u);
}

}  // namespace
}  // namespace tallowmere::dictation
