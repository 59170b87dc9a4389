/*
 * Checks when a wake probe asks the service for the instance's state and what it does with the
 * answer. Each test scripts replies on the fake service, calls the probe, then counts requests and
 * reads the client's host and the gate. The gate carries the throttle stamp and the running flag
 * from one probe to the next, and time passes only on the fixture's clock.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "app/wake_probe.h"
#include "backend/instance.h"

namespace tallowmere::test {
namespace {

using namespace std::chrono_literals;
using backend::InstanceStatus;

class WakeProbeTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    sign_in();
    backend::set_connection_host(*client, "host-0.example.com");
  }
  void probe(bool force) { app::instance_wake_probe(client, force, gate); }
  static Reply instance(std::string status, std::string host = "") {
    nlohmann::json body = {{"status", status}, {"customerId", "c"}};
    if (!host.empty()) body["connectionHost"] = host;
    return Reply::json(200, body);
  }
  // Matches on the path whatever the query, so a plain fetch counts as well as one with wake=1.
  std::size_t wakes() const { return svc.requests("GET", "/instance/me").size(); }

  app::WakeProbeGate gate;
};

TEST_F(WakeProbeTest, NeedsASessionAndAKnownHost) {
  svc.on("GET", "/instance/me", instance("running"));
  backend::set_connection_host(*client, std::nullopt);
  probe(true);
  backend::set_connection_host(*client, "h");
  // The host is known again here, so only the missing session can stop the second probe.
  for (auto slot : {"id_token", "refresh_token"}) store->remove(slot);
  probe(true);
  EXPECT_EQ(svc.request_count(), 0u);
  // A probe turned away for want of a session or host leaves no stamp, so it does not throttle the
  // next one.
  EXPECT_FALSE(gate.last_probe.has_value());
}

TEST_F(WakeProbeTest, UnforcedProbesAreThrottledForAMinute) {
  svc.on("GET", "/instance/me", instance("waking"));
  probe(false);
  EXPECT_EQ(svc.requests()[0].target, "/instance/me?wake=1");
  clock->advance(10s);
  probe(false);
  EXPECT_EQ(wakes(), 1u);
  probe(true);  // forced: not throttled
  EXPECT_EQ(wakes(), 2u);
  // The forced probe went out at 10s, so this one comes at 70s, exactly a minute later, and is let
  // through.
  clock->advance(60s);
  probe(false);
  EXPECT_EQ(wakes(), 3u);
}

TEST_F(WakeProbeTest, ARecentRunningStateSuppressesUnforcedProbesForFiveMinutes) {
  svc.on("GET", "/instance/me", instance("running"));
  ASSERT_TRUE(backend::fetch_instance(*client, false).has_value());
  // Drops the fetch from the record so that wakes() counts probes alone. No probe has run yet, so
  // what holds back the one at 4 minutes is the running state, not the throttle.
  svc.clear();
  clock->advance(4min);
  probe(false);
  EXPECT_EQ(wakes(), 0u);
  clock->advance(2min);
  probe(false);
  EXPECT_EQ(wakes(), 1u);
}

TEST_F(WakeProbeTest, AnAsleepInstanceIsAskedFourTimesTwoSecondsApart) {
  svc.on("GET", "/instance/me", instance("asleep", "other.example.com"));
  probe(true);
  EXPECT_EQ(wakes(), 4u);
  // Four requests have three gaps, with no sleep after the last. The host sent with an asleep
  // answer is not adopted.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
  EXPECT_EQ(client->connection_host(), "host-0.example.com");
  EXPECT_FALSE(gate.running.load());
}

TEST_F(WakeProbeTest, TheAnswerDecidesTheHost) {
  struct Case { Reply reply; std::string host; };
  const Case cases[] = {
      {instance("waking", "new.example.com"), "new.example.com"},
      {instance("running", ""), "new.example.com"},
      {instance("running", "run.example.com"), "run.example.com"},
      {instance("stopped", "stop.example.com"), "run.example.com"},
      {Reply::text(500, "x"), "run.example.com"},
  };
  // The rows run in order on one client, so an expected host may come from an earlier row: the
  // second reply names none and keeps new.example.com. Forcing keeps the throttle and the recent
  // running state from skipping a row.
  for (const auto& c : cases) {
    svc.enqueue("GET", "/instance/me", c.reply);
    probe(true);
    EXPECT_EQ(client->connection_host(), c.host);
  }
}

TEST_F(WakeProbeTest, ProbesNeverOverlap) {
  svc.on("GET", "/instance/me", instance("running"));
  // Set by hand to stand for a fetch in progress. Even a forced probe then sends nothing, yet it
  // has already stamped the gate.
  gate.running = true;  // another probe is fetching
  probe(true);
  EXPECT_EQ(svc.request_count(), 0u);
  EXPECT_TRUE(gate.last_probe.has_value());  // the stamp stays
}

}  // namespace
}  // namespace tallowmere::test
