/*
 * Tests the rules shared by backend requests: error texts, joining addresses, deciding on retries
 * and building requests. Most tests are tables of inputs with their expected results. The parts
 * depend on each other through text, since a transport error's one-line form is both what a user
 * sees and what the retry rule searches for words. Faults in addresses come back at once as
 * NotConfigured, while a bad token is stored in the request and left for the time of sending.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "backend/mod.h"
#include "backend/retry.h"
#include "platform/error.h"
#include "util/rng.h"

namespace tallowmere::backend {
namespace {

using platform::PlatformError;

// Builds an error with separate causes, so a test can put a word in the URL or in a cause and see
// which of them counts.
TransportError transport(TransportError::Kind kind, std::string url, std::vector<std::string> causes = {}) {
  return TransportError{kind, std::move(url), std::move(causes), 0};
}

TEST(BackendErrorText, EveryVariantDisplaysItsOwnText) {
  struct Case { BackendError error; std::string text; };
  // The connect error shows its kind and URL but not its cause, and with_context puts the outer
  // text in place of the inner one.
  const Case cases[] = {
      {BackendError::not_signed_in(), "not signed in"},
      {BackendError::not_provisioned(), "assistant not provisioned"},
      {BackendError::not_configured(), "backend not configured"},
      {BackendError::http(404, "no such thread"), "http 404: no such thread"},
      {BackendError::http(502, ""), "http 502: "},  // a present, empty body still gets the colon
      {BackendError::http(502, std::nullopt), "http 502"},
      {BackendError::billing("insufficient_credits", 402), "billing: insufficient_credits (http 402)"},
      {BackendError::oauth("state mismatch"), "oauth: state mismatch"},
      {BackendError::subscription_required(), "subscription required"},
      {BackendError::decode("missing field `status`"), "decode: missing field `status`"},
      {BackendError::from_transport(transport(TransportError::Kind::Connect, "https://h/x", {"Connection refused"})),
       "error trying to connect for url (https://h/x)"},
      {BackendError::other("inner").with_context("outer"), "outer"},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_error_to_string(c.error), c.text);
  // Ten kinds are built above and Other is the last, at 9 counting from zero. A kind inserted
  // before it changes this number.
  EXPECT_EQ(static_cast<int>(BackendError::Kind::Other), 9);
}

TEST(BackendErrorText, HttpBodyIsNeverShortened) {
  // The body is long enough that any usual limit on message length would show.
  const std::string body(100'000, 'x');
  EXPECT_EQ(backend_error_to_string(BackendError::http(500, body)), "http 500: " + body);
}

TEST(PlatformErrorText, EveryVariantDisplaysItsPrefix) {
  // The detail follows the prefix unchanged. Callers compare these texts whole, so a new wording
  // breaks them.
  EXPECT_EQ(PlatformError::permission_denied("mic").to_string(), "permission denied: mic");
  EXPECT_EQ(PlatformError::device_unavailable("ble").to_string(), "device unavailable: ble");
  EXPECT_EQ(PlatformError::unsupported("ocr").to_string(), "not supported on this platform: ocr");
  EXPECT_EQ(PlatformError::os("disk").to_string(), "os error: disk");
}

TEST(UrlJoins, UnusableBasesAreNotConfigured) {
  // A base is unusable when nothing is left after trimming, Unicode spaces included, or when it
  // contains REPLACE_ at any position, even in the middle of a host name.
  for (std::string_view base : {"", "   ", "\u00A0\u3000", "https://REPLACE_ME", "https://api.REPLACE_host.example.com",
                                "  REPLACE_"}) {
    EXPECT_EQ(join_service_url(base, "/provision").error().kind, BackendError::Kind::NotConfigured) << base;
    EXPECT_EQ(join_chat_url(base, "v1/send").error().kind, BackendError::Kind::NotConfigured) << base;
    EXPECT_EQ(settings_url(base).error().kind, BackendError::Kind::NotConfigured) << base;
    EXPECT_EQ(configured_base_url(base).error().kind, BackendError::Kind::NotConfigured) << base;
  }
}

TEST(UrlJoins, BasesAreTrimmedButTrailingSlashesKeptExceptForTheBareBase) {
  EXPECT_EQ(*join_service_url(" https://api.example.com\t", "/instance/me"), "https://api.example.com/instance/me");
  // The base is joined as it stands, so its slash and the path's slash both stay and the result
  // has two.
  EXPECT_EQ(*join_service_url("https://api.example.com/", "/provision"), "https://api.example.com//provision");
  // Here the path has no leading slash and the join adds one, unlike join_service_url, whose paths
  // bring their own.
  EXPECT_EQ(*join_chat_url("\u2003https://chat.example.com ", "chat/sessions"), "https://chat.example.com/chat/sessions");
  EXPECT_EQ(*settings_url("https://c.example.com"), "https://c.example.com/v1/user/settings");
  // Both the spaces and the whole run of slashes are removed, so a path can be appended to the
  // bare base.
  EXPECT_EQ(*configured_base_url(" https://c.example.com/// "), "https://c.example.com");
}

TEST(RetryPolicy, OnlyTransientStatusesAreRetried) {
  for (std::uint16_t s : {408, 425, 429, 500, 502, 503, 504, 529}) EXPECT_TRUE(is_retryable_status(s)) << s;
  // Includes 501, 505 and 530 to show that the rule is a list of statuses and not the whole 5xx
  // range.
  for (std::uint16_t s : {200, 204, 301, 400, 401, 403, 404, 409, 410, 422, 501, 505, 530})
    EXPECT_FALSE(is_retryable_status(s)) << s;
}

TEST(RetryPolicy, BackoffStaysInsideItsWindowWithoutOverflow) {
  // A fixed seed makes the draws the same in each run, so the spread checks below can't fail by
  // chance.
  SeededRng rng(7);
  struct Case { std::uint32_t attempt; std::int64_t low, high; };
  // The upper end doubles from 300 ms for attempt 1 to 600 and 1200, and stops at 4000; the lower
  // end is half of it. Attempt 5 would reach 4800 and is capped. Attempt 0 is treated like 1.
  // Attempts 64 and 65 and the largest value would shift a 64-bit number too far if the exponent
  // weren't limited.
  for (const Case& c : {Case{0, 150, 300}, Case{1, 150, 300}, Case{2, 300, 600}, Case{3, 600, 1200},
                        Case{5, 2000, 4000}, Case{64, 2000, 4000}, Case{65, 2000, 4000},
                        Case{std::numeric_limits<std::uint32_t>::max(), 2000, 4000}}) {
    std::int64_t seen_low = std::numeric_limits<std::int64_t>::max(), seen_high = 0;
    // With 2000 even draws, missing a whole tenth of the window has a chance of 0.9 to the power
    // 2000, which is next to nothing.
    for (int i = 0; i < 2000; ++i) {
      const auto wait = retry_backoff_wait(k_retry_base_ms, k_retry_cap_ms, c.attempt, rng).count();
      ASSERT_GE(wait, c.low) << "attempt " << c.attempt;
      ASSERT_LE(wait, c.high) << "attempt " << c.attempt;
      seen_low = std::min(seen_low, wait);
      seen_high = std::max(seen_high, wait);
    }
    // The draw is spread over the window, not stuck at one end.
    EXPECT_LT(seen_low, c.low + (c.high - c.low) / 10) << "attempt " << c.attempt;
    // For the window 150 to 300 this asks for a draw above 285, as the check before it asks for
    // one below 165.
    EXPECT_GT(seen_high, c.high - (c.high - c.low) / 10) << "attempt " << c.attempt;
  }
  // A huge base saturates to the cap instead of wrapping around.
  const auto wait = retry_backoff_wait(std::numeric_limits<std::uint64_t>::max() / 2, 4000, 3, rng).count();
  // Doubling a base near 2^63 twice doesn't fit in 64 bits. A wrapped product could land below the
  // cap and give a far shorter wait, so the result must stay in the capped window.
  EXPECT_GE(wait, 2000);
  EXPECT_LE(wait, 4000);
}

TEST(RetryPolicy, TransportErrorsAreRetriedByKindOrByTheirOneLineText) {
  using Kind = TransportError::Kind;
  // Timeout and Connect are retried by kind alone. The other kinds depend on a word such as
  // "network" or "aborted" in the display text, in upper or lower case.
  struct Case { TransportError error; bool retry; };
  const Case cases[] = {
      {transport(Kind::Timeout, "https://api.example.com/x"), true},
      {transport(Kind::Connect, "https://api.example.com/x"), true},
      {transport(Kind::Request, "https://api.example.com/x"), false},
      // The word is in the URL, and so in the one-line text.
      {transport(Kind::Request, "https://network.example.com/x"), true},
      {transport(Kind::Request, "https://api.example.com/NETWORK"), true},
      // Only the cause says it: not part of the display text.
      {transport(Kind::Request, "https://api.example.com/x", {"connection reset by peer"}), false},
      {transport(Kind::Body, "https://api.example.com/x", {"Connection closed"}), false},
      {transport(Kind::Builder, "https://api.example.com/aborted"), true},
  };
  for (const auto& c : cases) {
    // Prints the one-line text on failure, because that is the string the words are searched in.
    EXPECT_EQ(is_retryable_transport_error(c.error), c.retry) << c.error.to_string();
  }
}

TEST(RequestBuilding, BadTokensAndBodiesFailOnlyWhenSent) {
  // A tab is allowed in a header value, unlike the control characters tried below. The header is
  // marked sensitive because it carries the token.
  auto ok = bearer_auth(http_request(Method::Get, "https://h/x"), "abc\tdef");
  EXPECT_FALSE(ok.build_error.has_value());
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].value, "Bearer abc\tdef");
  EXPECT_TRUE(ok.headers[0].sensitive);
  // The last token is given its length, as a view made from the bare literal would end at the zero
  // byte and leave the valid token "a".
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\x7f"),
                               std::string_view("a\0b", 3)}) {
    auto r = bearer_auth(http_request(Method::Get, "https://h/x"), bad);
    // bearer_auth still returns a request, so a caller has to look at build_error to learn of the
    // fault before sending.
    ASSERT_TRUE(r.build_error.has_value());
    EXPECT_EQ(r.build_error->kind, TransportError::Kind::Builder);
  }
  auto with_type = http_request(Method::Post, "https://h/x");
  // Must be set before json_body, which keeps a content type that is already there.
  with_type.header("Content-Type", "application/merge-patch+json");
  auto body = json_body(std::move(with_type), json::Json{{"b", 1}, {"a", 2}});
  // Keys are written in sorted order, so the same object gives the same bytes whatever order it
  // was filled in.
  EXPECT_EQ(*body.body, R"({"a":2,"b":1})");
  EXPECT_EQ(body.headers.size(), 1u);  // the caller's content type stays
}

}  // namespace
}  // namespace tallowmere::backend
