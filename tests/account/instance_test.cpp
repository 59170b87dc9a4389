/*
 * Covers the decoding of instance replies and the two commands built on them, instance_current and
 * instance_provision. Decoding is tested on bare JSON text, the commands against routes of the
 * fake service. A successful fetch leaves its status, time and connection host on the client, and
 * a successful provision is followed by such a fetch, whose result is what the caller gets. The
 * tests therefore look at the reply, the recorded requests and the client's memory together.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "backend/instance.h"

namespace tallowmere::test {
namespace {

using backend::InstanceStatus;
using J = nlohmann::json;

class InstanceTest : public AccountFixture {};

TEST(InstanceDecode, MapsStatesAndRefusesOutOfRangeFields) {
  struct Case {
    std::string body;
    std::optional<InstanceStatus> status;  // nothing: a decoding failure
  };
  // An unfamiliar status string still decodes, as Unknown, and matching is case sensitive:
  // "Running" is not "running". A status of the wrong type, a missing customerId or a repeated key
  // fails the whole reply. The waitlist numbers must fit 32 unsigned bits: 4294967295 passes,
  // while 4294967296, -1 and 1.5 do not.
  const Case cases[] = {
      {R"({"status":"running","customerId":"c"})", InstanceStatus::Running},
      {R"({"status":"deep_asleep","customerId":"c"})", InstanceStatus::DeepAsleep},
      {R"({"status":"waitlisted","customerId":"c","waitlistPosition":0,"waitlistTotal":4294967295})",
       InstanceStatus::Waitlisted},
      {R"({"status":"admitted","customerId":"c","connectionHost":null})", InstanceStatus::Admitted},
      {R"({"status":"Running","customerId":"c"})", InstanceStatus::Unknown},
      {R"({"status":"starting","customerId":"c","extra":[1]})", InstanceStatus::Unknown},
      {R"({"status":"running"})", std::nullopt},
      {R"({"status":"running","customer_id":"c"})", std::nullopt},  // camelCase only
      {R"({"status":"running","customerId":"c","waitlistPosition":-1})", std::nullopt},
      {R"({"status":"running","customerId":"c","waitlistPosition":4294967296})", std::nullopt},
      {R"({"status":"running","customerId":"c","waitlistTotal":1.5})", std::nullopt},
      {R"({"status":"running","customerId":"c","customerId":"d"})", std::nullopt},
      {R"({"status":7,"customerId":"c"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = backend::decode_instance(c.body);
    // Past this check both sides hold a value or neither does, so *c.status below is read only
    // when it is set.
    ASSERT_EQ(info.has_value(), c.status.has_value()) << c.body;
    if (info) {
      EXPECT_EQ(info->status, *c.status) << c.body;
    }
  }
}

TEST_F(InstanceTest, CurrentRepliesWithEveryKeyAndRecordsTheFetch) {
  sign_in();
  svc.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}, {"customerId", "c1"}}));
  // The virtual clock does not move during a fetch that succeeds at once, so the recorded time can
  // be compared for equality.
  const auto before = clock->instant();
  auto reply = invoke("instance_current");
  ASSERT_TRUE(reply.has_value()) << rejection_text(reply);
  // Comparing text rather than values pins the key order, and that a field absent from the reply
  // is written as null instead of being dropped.
  EXPECT_EQ(json::dump(*reply),
            R"({"customerId":"c1","status":"running","connectionHost":null,"instanceId":null,"lastError":null,)"
            R"("waitlistPosition":null,"waitlistTotal":null,"waitlistJoinedAt":null,"admitExpiresAt":null})");
  EXPECT_EQ(client->last_instance_status(), InstanceStatus::Running);
  EXPECT_EQ(client->last_instance_fetch(), before);
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/instance/me");
  // This endpoint gets the ID token as bearer, unlike feedback and settings, which send the access
  // token.
  EXPECT_EQ(requests[0].bearer(), client->store->get("id_token").value());
}

TEST_F(InstanceTest, WakeFlagChoosesTheQuery) {
  sign_in();
  svc.on("GET", "/instance/me", Reply::json(200, {{"status", "asleep"}, {"customerId", "c1"}}));
  struct Case { J args; std::string target; };
  // A null or absent flag counts as false, and false adds no query at all rather than wake=0.
  const Case cases[] = {
      {{{"wake", true}}, "/instance/me?wake=1"},
      {{{"wake", false}}, "/instance/me"},
      {{{"wake", nullptr}}, "/instance/me"},
      {J::object(), "/instance/me"},
  };
  for (const auto& c : cases) {
    svc.clear();
    auto reply = invoke("instance_current", c.args);
    ASSERT_TRUE(reply.has_value()) << c.args.dump();
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].target, c.target) << c.args.dump();
  }
}

TEST_F(InstanceTest, ConnectionHostIsKeptUnlessTheReplyNamesANewOne) {
  sign_in();
  backend::set_connection_host(*client, "old.example.com");
  // Queued replies are used up in order, one per call: first an empty host, then a null one.
  // Neither may wipe the host set above.
  svc.enqueue("GET", "/instance/me",
              Reply::json(200, {{"status", "running"}, {"customerId", "c"}, {"connectionHost", ""}}));
  svc.enqueue("GET", "/instance/me",
              Reply::json(200, {{"status", "running"}, {"customerId", "c"}, {"connectionHost", nullptr}}));
  ASSERT_TRUE(invoke("instance_current").has_value());
  ASSERT_TRUE(invoke("instance_current").has_value());
  EXPECT_EQ(client->connection_host(), "old.example.com");

  svc.enqueue("GET", "/instance/me",
              Reply::json(200, {{"status", "waking"}, {"customerId", "c"}, {"connectionHost", "new.example.com"}}));
  ASSERT_TRUE(invoke("instance_current").has_value());
  EXPECT_EQ(client->connection_host(), "new.example.com");
  // The new host must reach the store as well as the client's memory.
  EXPECT_EQ(store->get("connection_host").value(), "new.example.com");
}

TEST_F(InstanceTest, FetchRetriesThreeTimesAndAFailureChangesNothingRecorded) {
  sign_in();
  svc.on("GET", "/instance/me", Reply::text(503, "busy"));
  auto reply = invoke("instance_current");
  EXPECT_EQ(rejection_text(reply), "http 503: busy");
  // Three requests in all: the first attempt and two retries, with one sleep before each retry.
  // The sleeps happen on the virtual clock, which records them, so the test does not really wait.
  EXPECT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(clock->sleeps().size(), 2u);
  EXPECT_FALSE(client->last_instance_status().has_value());
  EXPECT_FALSE(client->last_instance_fetch().has_value());
}

TEST_F(InstanceTest, ProvisionRulesByReply) {
  sign_in();
  svc.on("GET", "/instance/me",
         Reply::json(200, {{"status", "provisioning"}, {"customerId", "c"}, {"instanceId", "i-1"}}));
  struct Case {
    Reply reply;
    std::string rejection;  // empty: resolves
    std::size_t fetches;
  };
  // A 402 turns into a fixed text whatever its body says; other error statuses keep their code and
  // body. A 201 that cannot be decoded is a failure as well, and no fetch follows it. Only the
  // last case resolves, and its unknown "queued" status does no harm.
  const Case cases[] = {
      {Reply::json(402, {{"error", "pay"}}), "subscription_required", 0},
      {Reply::text(503, "later"), "http 503: later", 0},  // sent once, never retried
      {Reply::text(409, ""), "http 409: ", 0},
      {Reply::json(201, {{"jobId", "j"}}), "decode: missing field `status`", 0},
      {Reply::json(201, {{"status", "queued"}, {"waitlistPosition", -2}}), "decode: integer out of range at `waitlistPosition`", 0},
      {Reply::json(201, {{"status", "queued"}, {"jobId", nullptr}, {"message", "ok"}}), "", 1},
  };
  for (const auto& c : cases) {
    svc.clear();
    // Each case uses up exactly the one reply it queues, so nothing is left over for the next
    // case.
    svc.enqueue("POST", "/provision", c.reply);
    auto reply = invoke("instance_provision");
    if (c.rejection.empty()) {
      ASSERT_TRUE(reply.has_value()) << rejection_text(reply);
      // The value comes from the follow-up fetch: the provision reply said "queued", the instance
      // route says "provisioning".
      EXPECT_EQ((*reply)["status"], "provisioning");
      EXPECT_EQ((*reply)["instanceId"], "i-1");
    } else {
      EXPECT_EQ(rejection_text(reply), c.rejection);
    }
    EXPECT_EQ(svc.requests("POST", "/provision").size(), 1u);
    EXPECT_EQ(svc.requests("GET", "/instance/me").size(), c.fetches) << c.rejection;
    if (c.fetches == 1) {
      // The follow-up fetch does not ask for a wake.
      EXPECT_EQ(svc.requests("GET", "/instance/me")[0].target, "/instance/me");
    }
  }
}

TEST_F(InstanceTest, NothingIsSentWithoutTokenOrBase) {
  EXPECT_EQ(rejection_text(invoke("instance_current")), "not signed in");
  EXPECT_EQ(rejection_text(invoke("instance_provision")), "not signed in");
  auto cfg = config();
  cfg.api_base = "https://REPLACE_ME";
  rebuild(cfg);
  // With tokens in place the signed-out check passes, which leaves the base address as the reason
  // to refuse.
  sign_in();
  EXPECT_EQ(rejection_text(invoke("instance_current")), "backend not configured");
  EXPECT_EQ(rejection_text(invoke("instance_provision")), "backend not configured");
  // Counts over all four calls, before and after the rebuild.
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::test
