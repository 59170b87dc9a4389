// The writing profile: the rebuild's summary as read, and the override sent
// to all eight buckets in order whatever one of them answers.
#include <gtest/gtest.h>

#include "catchup/catchup_fixture.h"
#include "catchup/voice_profile.h"

namespace tallowmere::catchup {
namespace {

using nlohmann::json;
using test::Reply;

// Rebuilds the writing profile and sets overrides, then compares the answer and the requests made.
// An override is one POST for each pair of channel and category, and the call reports a single
// result for all of them. The helpers rebuild and set flatten results to text, while buckets lists
// the recorded requests so that order and retries can be read off. Scripted replies are used up in
// the order they were queued, so a retry shifts which bucket gets the next one.
class VoiceProfile : public test::CatchupFixture {
 protected:
  std::string rebuild() {
    auto got = rebuild_voice_profile(*client());
    return got ? tallowmere::json::dump(*got) : backend::backend_error_to_string(got.error());
  }
  std::string set(std::string_view key, bool value, std::optional<std::string> contacts_base = std::nullopt) {
    auto done = set_voice_override(*client(std::nullopt, contacts_base), key, value);
    return done ? "null" : backend::backend_error_to_string(done.error());
  }
  // "channel/category" of each profile request, in order.
  std::vector<std::string> buckets() const {
    // Retries are recorded as requests of their own, so a bucket tried twice is listed twice. A
    // missing key shows as "?" and fails the comparison.
    std::vector<std::string> out;
    for (const auto& r : svc.requests("POST", "/v1/voice/profile")) {
      out.push_back(r.json().value("channel", "?") + "/" + r.json().value("category", "?"));
    }
    return out;
  }
};

// The channel is the outer step and the category the inner one, so all gmail buckets come before
// the first slack one.
const std::vector<std::string> k_grid = {"gmail/work",  "gmail/personal", "gmail/family", "gmail/unknown",
                                         "slack/work",  "slack/personal", "slack/family", "slack/unknown"};

TEST_F(VoiceProfile, RebuildPassesTheSummaryOn) {
  EXPECT_EQ(rebuild(),
            R"({"ok":true,"built":[{"channel":"gmail","category":"work","sampleCount":12},{"channel":"slack","category":"work","sampleCount":12}]})");
  const auto r = svc.requests().back();
  EXPECT_EQ(r.method + " " + r.target + " " + r.body, "POST /v1/voice/build {}");
  EXPECT_EQ(r.bearer(), "acc-1");

  // "ok": false is passed on as a normal answer, not turned into an error. 18446744073709551615 is
  // the largest unsigned 64-bit value and must come through unchanged, whereas -1 is out of range
  // and 2.5 is the wrong type. Unlike the suppression records, these accept no snake_case
  // spelling.
  const struct {
    std::string reply, answer;
  } cases[] = {
      {R"({"ok":false,"built":[]})", R"({"ok":false,"built":[]})"},
      {R"({"ok":true,"built":[{"channel":"gmail","category":"family","sampleCount":18446744073709551615,"x":1}]})",
       R"({"ok":true,"built":[{"channel":"gmail","category":"family","sampleCount":18446744073709551615}]})"},
      {R"({"ok":true})", "decode: missing field `built`"},
      {R"({"ok":true,"built":[{"channel":"gmail","category":"work","sampleCount":-1}]})", "decode: integer out of range"},
      {R"({"ok":true,"built":[{"channel":"gmail","category":"work","sampleCount":2.5}]})", "decode: invalid type"},
      {R"({"ok":true,"built":[{"channel":"gmail","category":"work","sample_count":3}]})",
       "decode: missing field `sampleCount`"},
      {R"({"ok":null,"built":[]})", "decode: invalid type"},
      {R"("done")", "decode: invalid type: expected struct VoiceBuildSummary, found string"},
  };
  for (const auto& tc : cases) {
    svc.clear();
    svc.enqueue("POST", "/v1/voice/build", Reply::text(200, tc.reply, "application/json"));
    const std::string got = rebuild();
    EXPECT_TRUE(got.starts_with(tc.answer)) << tc.reply << " -> " << got;
    EXPECT_EQ(svc.request_count(), 1u);
  }
}

TEST_F(VoiceProfile, OverrideGoesToEveryBucketInOrder) {
  // The spaces around the key are kept: it is sent and stored exactly as given.
  EXPECT_EQ(set(" formal tone ", true), "null");
  EXPECT_EQ(buckets(), k_grid);
  EXPECT_EQ(svc.requests().front().body,
            R"({"action":"set_overrides","category":"work","channel":"gmail","overrides":{" formal tone ":true}})");
  EXPECT_EQ(svc.requests().front().bearer(), "acc-1");
  // Looks at the last bucket of the grid, so the value is known to have reached the end.
  EXPECT_EQ(catchup->overrides().at("slack/unknown"), (json{{" formal tone ", true}}));
}

TEST_F(VoiceProfile, OneFailingBucketDoesNotStopTheOthers) {
  // (gmail, family) is refused; (gmail, unknown) is busy once, then takes it.
  svc.enqueue("POST", "/v1/voice/profile", Reply::json(200, {{"ok", true}}));
  svc.enqueue("POST", "/v1/voice/profile", Reply::json(200, {{"ok", true}}));
  svc.enqueue("POST", "/v1/voice/profile", Reply::text(400, "bad bucket"));
  // The 400 is not tried again, so this fourth reply falls to the fourth bucket. The queue is then
  // empty, and the retry and the slack buckets are answered by the fake.
  svc.enqueue("POST", "/v1/voice/profile", Reply::text(503, "first"));  // (gmail, unknown) attempt 1
  // The refusal is reported even though the later buckets succeeded.
  EXPECT_EQ(set("emoji", false), "http 400: bad bucket");
  std::vector<std::string> expected = k_grid;
  // gmail/unknown has index 3 in the grid, so inserting at 4 puts its retry straight after the
  // first attempt and before slack/work. A bucket finishes its attempts before the next one
  // starts.
  expected.insert(expected.begin() + 4, "gmail/unknown");  // its retry
  EXPECT_EQ(buckets(), expected);
  // The scripted answers store nothing; every bucket after the refused one
  // reached the service.
  std::vector<std::string> stored;
  for (const auto& [bucket, overrides] : catchup->overrides()) stored.push_back(bucket);
  // In alphabetical order, unlike the grid. The first two gmail buckets are absent because
  // scripted replies answered them.
  EXPECT_EQ(stored, (std::vector<std::string>{"gmail/unknown", "slack/family", "slack/personal", "slack/unknown",
                                              "slack/work"}));

  // 503 three times on every bucket: each gets three attempts, and the first
  // bucket's failure is the one reported.
  svc.clear();
  // Eight buckets with three attempts each use up 24 replies. The first bucket gets 0, 1 and 2, so
  // "busy 2" is its final attempt: neither its first failure nor the last one overall, "busy 23".
  for (int i = 0; i < 24; ++i) svc.enqueue("POST", "/v1/voice/profile", Reply::text(503, "busy " + std::to_string(i)));
  EXPECT_EQ(set("emoji", true), "http 503: busy 2");
  EXPECT_EQ(svc.request_count(), 24u);
}

TEST_F(VoiceProfile, NothingIsSentWithoutWhatTheCallNeeds) {
  // U+00A0, the no-break space, counts as whitespace here, so this key is empty once trimmed.
  EXPECT_EQ(set(" \t\u00a0", true), "override key is empty");
  EXPECT_EQ(set("k", true, std::string("REPLACE_")), "backend not configured");
  // Done after the configuration check, which has to run while signed in. Both calls depend on
  // this token.
  ASSERT_TRUE(store->remove("access_token"));
  EXPECT_EQ(set("k", true), "not signed in");
  EXPECT_EQ(rebuild(), "not signed in");
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::catchup
