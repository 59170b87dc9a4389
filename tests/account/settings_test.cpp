/*
 * Covers the account settings document: its decoding, the commands that read it and the commands
 * that change it. The first test feeds raw text to the decoder and compares what is written back.
 * The others go through invoke() and check both the reply and the requests the fake service saw.
 * Reads and writes treat failures differently: a 404 is a normal answer to a read but an error for
 * a write, and of the two only reads are retried.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "backend/settings.h"

namespace tallowmere::test {
namespace {

using J = nlohmann::json;

class SettingsTest : public AccountFixture {};

TEST(SettingsDecode, FieldRulesOfTheDocument) {
  struct Case {
    std::string body;
    std::string written;  // empty: the document fails
  };
  // Together with the two keycodes these make seven fields that are written even when unset, as
  // null. The model fields are different: chatModel appears as null when the document said null,
  // and is left out when the document did not mention it.
  const std::string unset7 =
      R"("reminderSelfRecipient":null,"toneConsentEnabled":null,"emailFooterEnabled":null,)"
      R"("slackMirrorState":null,"onboardingCompletedAt":null)";
  // A field may be spelled in camelCase or snake_case, but both spellings together count as a
  // duplicate and fail, as does a repeated key. Unknown keys are ignored, whatever they hold.
  // Integers must be written as such, so 1e3 is refused although it is whole, and
  // 9223372036854775808 is one past the signed 64-bit maximum.
  const Case cases[] = {
      {R"({"hotkey_keycode": 5, "chatModel": null})",
       R"({"hotkeyKeycode":5,"dictationKeycode":null,)" + unset7 + R"(,"chatModel":null})"},
      {" \n{}\t", R"({"hotkeyKeycode":null,"dictationKeycode":null,)" + unset7 + "}"},
      {R"({"hotkeyKeycode":-3,"catchup_model":"m2","extra":{"a":[1,2]}})",
       R"({"hotkeyKeycode":-3,"dictationKeycode":null,)" + unset7 + R"(,"catchupModel":"m2"})"},
      {R"({"toneConsentEnabled":true,"tone_consent_enabled":false})", ""},
      {R"({"emailFooterEnabled":false,"emailFooterEnabled":false})", ""},
      {R"({"hotkeyKeycode":1.5})", ""},
      {R"({"hotkeyKeycode":1e3})", ""},
      {R"({"hotkeyKeycode":9223372036854775808})", ""},
      {R"({"emailFooterEnabled":"yes"})", ""},
      {R"({"slackMirrorState":{}})", ""},
      {R"({"ToneConsentEnabled":"ignored, case differs"})",
       R"({"hotkeyKeycode":null,"dictationKeycode":null,)" + unset7 + "}"},
      {"null", ""},
      {R"("text")", ""},
      {"", ""},
      {"{} {}", ""},
  };
  for (const auto& c : cases) {
    auto settings = backend::decode_account_settings(c.body);
    ASSERT_EQ(settings.has_value(), !c.written.empty()) << c.body;
    if (settings) {
      EXPECT_EQ(json::dump(backend::account_settings_json(*settings)), c.written) << c.body;
    } else {
      // Every kind of failure gives the same text, without naming the field.
      EXPECT_EQ(settings.error(), "error decoding response body");
    }
  }
}

TEST_F(SettingsTest, ReadingCommandsFollowTheDocument) {
  sign_in();
  struct Case {
    Reply reply;
    std::string settings;       // get_settings, as JSON text
    // Both reads default to true: a 404, an absent field and a null field all give "true", and
    // only an explicit false gives "false".
    std::string tone, footer;   // the two boolean reads
  };
  const Case cases[] = {
      {Reply::text(404, "none"), R"({"kind":"reset"})", "true", "true"},
      {Reply::json(200, J::object()),
       R"({"kind":"settings","settings":{"hotkeyKeycode":null,"dictationKeycode":null,"reminderSelfRecipient":null,)"
       R"("toneConsentEnabled":null,"emailFooterEnabled":null,"slackMirrorState":null,"onboardingCompletedAt":null}})",
       "true", "true"},
      {Reply::json(200, {{"emailFooterEnabled", false}, {"tone_consent_enabled", nullptr}, {"extra", {{"a", {1, 2}}}}}),
       "", "true", "false"},
      {Reply::json(200, {{"toneConsentEnabled", false}}), "", "false", "true"},
  };
  for (const auto& c : cases) {
    // Setting the route again replaces the reply of the previous case.
    svc.on("GET", "/v1/user/settings", c.reply);
    svc.clear();
    auto got = invoke("get_settings");
    ASSERT_TRUE(got.has_value()) << rejection_text(got);
    // Empty means that the case is about the two boolean reads alone.
    if (!c.settings.empty()) {
      EXPECT_EQ(json::dump(*got), c.settings);
    }
    auto tone = invoke("get_tone_consent");
    auto footer = invoke("get_email_footer_enabled");
    ASSERT_TRUE(tone.has_value() && footer.has_value());
    EXPECT_EQ(json::dump(*tone), c.tone);
    EXPECT_EQ(json::dump(*footer), c.footer);
    // One attempt each, even for 404; the access token is the bearer.
    ASSERT_EQ(svc.requests().size(), 3u);
    EXPECT_EQ(svc.requests()[0].bearer(), "access-1");
  }
}

TEST_F(SettingsTest, ABrokenDocumentFailsEveryRead) {
  sign_in();
  // The two spellings agree here, but the duplicate still breaks the document.
  svc.on("GET", "/v1/user/settings", Reply::text(200, R"({"toneConsentEnabled":true,"tone_consent_enabled":true})",
                                                 "application/json"));
  for (auto name : {"get_settings", "get_tone_consent", "get_email_footer_enabled"}) {
    // The boolean reads must report the failure too, not hide it behind their default of true.
    EXPECT_EQ(rejection_text(invoke(name)), "decode: error decoding response body") << name;
  }
  EXPECT_EQ(svc.requests().size(), 3u);  // a 2xx is never retried
}

TEST_F(SettingsTest, WritesSendOnePostWithTheirBody) {
  sign_in();
  svc.on("POST", "/v1/user/settings", Reply::empty(204));
  struct Case { std::string name; J args; std::string body; };
  // The setters send the snake_case name of their field. A patch goes out as given, with its nulls
  // kept and its keys sorted: b, a, dictation_vocab becomes a, b, dictation_vocab.
  const Case cases[] = {
      {"set_tone_consent", {{"enabled", false}}, R"({"tone_consent_enabled":false})"},
      {"set_email_footer_enabled", {{"enabled", true}}, R"({"email_footer_enabled":true})"},
      {"update_settings", {{"patch", J::object()}}, "{}"},
      {"update_settings", {{"patch", {{"b", 1}, {"a", nullptr}, {"dictation_vocab", {"x", "y"}}}}},
       R"({"a":null,"b":1,"dictation_vocab":["x","y"]})"},
  };
  for (const auto& c : cases) {
    svc.clear();
    auto reply = invoke(c.name, c.args);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << rejection_text(reply);
    EXPECT_TRUE(reply->is_null());
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].method, "POST");
    EXPECT_EQ(svc.requests()[0].body, c.body);
    EXPECT_EQ(svc.requests()[0].header("content-type"), "application/json");
  }
  // Arguments are refused before anything is sent.
  svc.clear();
  // "yes" is not a boolean and [1,2] is not an object; the clear() above makes the zero below
  // cover just these two calls.
  EXPECT_FALSE(invoke("set_tone_consent", {{"enabled", "yes"}}).has_value());
  EXPECT_FALSE(invoke("update_settings", {{"patch", {1, 2}}}).has_value());
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(SettingsTest, FailuresOfTheService) {
  sign_in();
  // Reading treats 404 as a reset document, but a write has to report it.
  svc.on("POST", "/v1/user/settings", Reply::text(404, "gone"));
  EXPECT_EQ(rejection_text(invoke("set_tone_consent", {{"enabled", true}})), "http 404: gone");
  EXPECT_EQ(svc.requests().size(), 1u);

  svc.clear();
  svc.on("GET", "/v1/user/settings", Reply::text(502, ""));
  // The body is empty, so nothing follows the colon. A 502 is tried three times, where a 404 on
  // the same route is asked for once.
  EXPECT_EQ(rejection_text(invoke("get_settings")), "http 502: ");
  EXPECT_EQ(svc.requests().size(), 3u);
}

TEST_F(SettingsTest, SignedOutNoCommandSendsAnything) {
  // The arguments are well formed, so each refusal comes from the missing token and not from the
  // argument checks.
  const std::pair<std::string, J> commands[] = {
      {"get_settings", J::object()},          {"update_settings", {{"patch", J::object()}}},
      {"get_tone_consent", J::object()},      {"set_tone_consent", {{"enabled", true}}},
      {"get_email_footer_enabled", J::object()}, {"set_email_footer_enabled", {{"enabled", false}}},
  };
  for (const auto& [name, args] : commands) EXPECT_EQ(rejection_text(invoke(name, args)), "not signed in") << name;
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::test
