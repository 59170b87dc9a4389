// The uploader against the fake service's client-log intake over real HTTP,
// with the virtual clock driving its passes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/auth.h"
#include "backend/client_logs.h"
#include "client_logs/crash.h"
#include "client_logs/session.h"
#include "platform/secret.h"
#include "support.h"
#include "support/fake_service.h"
#include "support/routes_client_logs.h"
#include "util/json.h"
#include "util/uuid.h"

namespace tallowmere::backend {
namespace {

using client_logs::ClientLogEvent;
using client_logs::push_client_log;
using client_logs::testing_support::ClientLogTest;
using std::chrono::seconds;

// Runs client_log_upload_pass against a local HTTP service and checks when requests leave, what
// they carry and what stays queued. Setup resets the process-wide slot, installs a fresh state,
// starts the service and stores tokens. Tests then push events, and run_until moves the shared
// virtual clock one second per pass, so send times are exact numbers. Results are read from three
// sides: the requests the service received, the batches the intake recorded, and the queue in
// memory or on disk.
class UploaderTest : public ClientLogTest {
 protected:
  void SetUp() override {
    ClientLogTest::SetUp();
    state_ = install_state();
    ASSERT_TRUE(svc_.start().has_value());
    intake_.install(svc_);
    http_ = HttpClient::create(backend_http_settings()).value();
    sign_in();
  }

  void sign_in() {
    ASSERT_TRUE(store_->set(StoredTokens::access_token, "access-1"));
    ASSERT_TRUE(store_->set(StoredTokens::id_token, "id-1"));
    ASSERT_TRUE(store_->set(StoredTokens::refresh_token, "refresh-1"));
    // Expiry is counted from the virtual clock. A year is far beyond the 2800 seconds the longest
    // test runs, so the token stays valid throughout.
    ASSERT_TRUE(store_->set(StoredTokens::expires_at, std::to_string(clock_->unix_seconds() + 365 * 86400)));
  }
  void sign_out() {
    for (auto slot : {StoredTokens::access_token, StoredTokens::id_token, StoredTokens::refresh_token,
                      StoredTokens::expires_at}) {
      ASSERT_TRUE(store_->remove(slot));
    }
  }

  // An empty base means the fake service. Any other text is passed on unchanged, so a test can
  // hand in a placeholder or a base with stray characters.
  std::shared_ptr<BackendClient> client(std::string base = "") {
    BackendConfig config;
    config.contacts_api_base = base.empty() ? svc_.base_url() : std::move(base);
    config.auth_domain = svc_.host_and_port();
    return BackendClient::create({.config = config, .http = http_, .store = store_, .clock = clock_});
  }

  // Advances one second and runs one pass; returns the outcome.
  UploadPass tick(BackendClient& c) {
    // The clock moves before the pass, so the first pass of a fresh state runs at second 1, not 0.
    clock_->advance(seconds{1});
    return client_log_upload_pass(*state_, &c, info_);
  }
  // Runs passes up to second `until` of the state's life; returns the
  // seconds at which a request went out.
  std::vector<std::uint64_t> run_until(BackendClient& c, std::uint64_t until) {
    // `until` is a point in the state's life, not a duration: run_until(40) after run_until(30)
    // makes ten passes, the last one at second 40. A second is listed once, however many requests
    // its pass made.
    std::vector<std::uint64_t> sent_at;
    while (state_->now_s() < until) {
      const std::size_t before = svc_.requests().size();
      tick(c);
      if (svc_.requests().size() != before) sent_at.push_back(state_->now_s());
    }
    return sent_at;
  }
  std::size_t queued() {
    std::lock_guard guard(state_->lock);
    return state_->queue.size();
  }

  test::FakeService svc_;
  test::ClientLogIntake intake_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<platform::sim::SimSecretBackend> store_ = std::make_shared<platform::sim::SimSecretBackend>();
  ClientLogUploadInfo info_{"0.1.89", "Linux 6.1.0"};
  std::shared_ptr<client_logs::ClientLogState> state_;
};

TEST_F(UploaderTest, AnEmptyQueueNeverSendsAnything) {
  auto c = client();
  // 700 seconds outlast both the sixty-second rule and the ten-minute back-off limit.
  EXPECT_TRUE(run_until(*c, 700).empty());
}

TEST_F(UploaderTest, AnEventGoesOutFiveQuietSecondsAfterItsPush) {
  auto c = client();
  // Early in the state's life, so the sixty-second rule is not yet due.
  run_until(*c, 30);
  push_client_log("auth", "signed in");
  // Pushed at 30, quiet for five seconds, sent at 35. The passes up to 40 show that it is not sent
  // twice.
  EXPECT_EQ(run_until(*c, 40), std::vector<std::uint64_t>{35});
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(queue_file().size(), 0u);
}

TEST_F(UploaderTest, AStreamOfPushesStillGoesOutAfterSixtySeconds) {
  auto c = client();
  std::vector<std::uint64_t> sent_at;
  while (state_->now_s() < 70) {
    // Pushes land on even seconds, so no gap reaches five quiet seconds and only the sixty-second
    // rule can make the queue due.
    if (state_->now_s() % 2 == 0) push_client_log("tracing", "busy");
    const std::size_t before = svc_.requests().size();
    tick(*c);
    if (svc_.requests().size() != before) sent_at.push_back(state_->now_s());
  }
  EXPECT_EQ(sent_at, std::vector<std::uint64_t>{60});
}

TEST_F(UploaderTest, ALongQueueGoesOutInBatchesOfFiftyOldestFirst) {
  std::deque<ClientLogEvent> loaded;
  for (int i = 0; i < 120; ++i) {
    loaded.push_back(client_logs::build_client_log_event("t", "tracing", fmt::format("e{}", i), std::nullopt));
  }
  // Setup has already installed a state with an empty queue; it is replaced by one that starts
  // with the 120 events. The clock has not moved, so its life starts at second 0.
  client_logs::testing::reset_client_log_state();
  state_ = install_state(loaded);  // as if loaded at start-up
  auto c = client();
  // The first batch leaves after five quiet seconds. With no new push, the remainder waits for the
  // sixty-second rule each time: 50, 50 and then 20 events.
  EXPECT_EQ(run_until(*c, 200), (std::vector<std::uint64_t>{5, 65, 125}));
  const auto batches = intake_.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].body["events"].size(), 50u);
  EXPECT_EQ(batches[0].body["events"][0]["event"], "e0");
  EXPECT_EQ(batches[1].body["events"][0]["event"], "e50");
  EXPECT_EQ(batches[2].body["events"].size(), 20u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(UploaderTest, FailuresBackOffFromThirtySecondsDoublingToTenMinutes) {
  auto c = client();
  intake_.set_status(503);
  push_client_log("tracing", "x");
  const auto attempts = run_until(*c, 5 + 30 + 60 + 120 + 240 + 480 + 600 + 600 + 1);
  // The gaps are 30, 60, 120, 240 and 480 seconds; the next doubling would give 960 and is held at
  // 600.
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{5, 35, 95, 215, 455, 935, 1535, 2135}));
  EXPECT_EQ(queued(), 1u);

  intake_.set_status(0);
  // The service recovers, but the wait already running still counts: last attempt at 2135, next at
  // 2735.
  EXPECT_EQ(run_until(*c, 2135 + 600), std::vector<std::uint64_t>{2735});
  EXPECT_EQ(queued(), 0u);
  // The schedule starts over after a success.
  intake_.set_status(503);
  push_client_log("tracing", "y");
  // Pushed at 2735, tried at 2740 after five quiet seconds, then again 30 seconds later instead of
  // 600. The following attempt would be due at 2830, past the end of the run.
  EXPECT_EQ(run_until(*c, 2800), (std::vector<std::uint64_t>{2740, 2770}));
  std::lock_guard guard(state_->lock);
  EXPECT_EQ(state_->failures, 2u);
}

TEST_F(UploaderTest, SignedInBodiesCarryEveryAreaAndTheirKeysInByteOrder) {
  auto c = client();
  push_client_log("tracing", "stream failed", client_logs::Context{{"target", "chat"}});
  push_client_log("auth", "refresh failed");
  run_until(*c, 10);
  const auto batches = intake_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_FALSE(batches[0].anonymous);
  EXPECT_EQ(batches[0].bearer, "access-1");
  // Both pushes happened ten passes ago, so their timestamp is the present clock less ten seconds.
  const std::string ts = client_logs::format_client_log_ts(clock_->now() - seconds{10});
  // The raw text is compared because a parsed body would not show key order. An event without a
  // context has no "context" key at all.
  EXPECT_EQ(batches[0].raw,
            R"({"app_version":"0.1.89","events":[)"
            R"({"area":"tracing","context":{"target":"chat"},"event":"stream failed","ts":")" + ts + R"("},)"
            R"({"area":"auth","event":"refresh failed","ts":")" + ts + R"("}],)"
            R"("os_version":"Linux 6.1.0","platform":"pc","session_id":"session-1"})");
}

TEST_F(UploaderTest, SignedOutOnlyTheSignInAreasGoOutAnonymously) {
  sign_out();
  auto c = client();
  push_client_log("tracing", "t1");
  push_client_log("auth", "a1");
  push_client_log("hang", "h1");
  push_client_log("onboarding", "o1");
  push_client_log("keychain", "k1");
  // Area names are matched with their case, so this one counts as an area that needs a sign-in.
  push_client_log("Auth", "wrong case");
  run_until(*c, 10);
  auto batches = intake_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].anonymous);
  EXPECT_FALSE(svc_.requests()[0].header("authorization").has_value());
  std::vector<std::string> sent;
  for (const auto& event : batches[0].body["events"]) sent.push_back(event["event"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"a1", "o1", "k1"}));
  const std::string install_id = batches[0].body["install_id"];
  EXPECT_TRUE(is_uuid(install_id));
  // The file holds the id as a JSON string, quotes included.
  EXPECT_EQ(fs::read_file(temp_.path() / std::string(k_install_id_file)).value(), "\"" + install_id + "\"");

  std::vector<std::string> left;
  for (const auto& event : queue_file()) left.push_back(event.event);
  EXPECT_EQ(left, (std::vector<std::string>{"t1", "h1", "wrong case"}));

  // Nothing anonymous left: no request and no back-off, again and again.
  EXPECT_TRUE(run_until(*c, 200).empty());
  {
    // The block releases the lock before the push and the passes below work on the same state.
    std::lock_guard guard(state_->lock);
    EXPECT_EQ(state_->failures, 0u);
  }
  // The next anonymous batch carries the same install id.
  push_client_log("auth", "a2");
  run_until(*c, 210);
  batches = intake_.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].body["install_id"], install_id);
}

TEST_F(UploaderTest, AnEmptyInstallIdIsReplaced) {
  ASSERT_TRUE(fs::atomic_write(temp_.path() / std::string(k_install_id_file), "\"\""));
  const std::string id = read_or_create_install_id(temp_.path());
  EXPECT_TRUE(is_uuid(id));
  // A second call gives the same id, so the replacement was stored and not just returned.
  EXPECT_EQ(read_or_create_install_id(temp_.path()), id);
}

TEST_F(UploaderTest, OnlyTheFiftyOldestEventsAreLookedAtWhenSignedOut) {
  sign_out();
  auto c = client();
  for (int i = 0; i < 50; ++i) push_client_log("tracing", "t");
  // This event could go out anonymously, but it is the 51st, behind fifty that may not, so no pass
  // reaches it.
  push_client_log("auth", "behind");
  EXPECT_TRUE(run_until(*c, 100).empty());
  EXPECT_EQ(queued(), 51u);
}

TEST_F(UploaderTest, AnUnconfiguredBaseSendsNothingAndBacksOff) {
  auto c = client("https://REPLACE_ME.example");
  push_client_log("tracing", "x");
  // A pass that cannot send still counts as a failure and follows the same back-off; the third
  // attempt would come at 95.
  EXPECT_TRUE(run_until(*c, 50).empty());
  std::lock_guard guard(state_->lock);
  EXPECT_EQ(state_->failures, 2u);  // at 5 and 35
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(UploaderTest, ABaseWithATrailingSpaceIsUsedWithoutIt) {
  auto c = client(svc_.base_url() + " ");
  push_client_log("tracing", "x");
  EXPECT_EQ(run_until(*c, 10), std::vector<std::uint64_t>{5});
  EXPECT_EQ(svc_.requests()[0].path, "/v1/client-logs");
}

// The whole road: a run crashes, the next start turns its report into
// events and the uploader sends them.
TEST_F(UploaderTest, ACrashOfOneRunIsUploadedByTheNext) {
  client_logs::testing::reset_client_log_state();
  const auto dir = temp_.path() / "app";
  // The fault has to end a real process, so a child plays the crashing run. It shares only the
  // folder on disk with the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This must come before install_crash_handlers, which hands over to the action it finds in
    // place.
    client_logs::testing_support::plain_fault_handling();
    (void)client_logs::init_client_logs(dir, clock_);
    client_logs::install_crash_handlers(dir / "logs");
    client_logs::testing_support::write_through_null();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the store not faulted, the child would have reached _exit(0) and this would fail. Ending
  // by signal shows that the handlers passed the fault on.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << " raw " << status;

  state_ = client_logs::init_client_logs(dir, clock_);
  client_logs::set_client_log_state(state_);
  auto c = client();
  // Nothing was pushed in this run: events found at start-up wait five seconds from the start of
  // the state.
  EXPECT_EQ(run_until(*c, 10), std::vector<std::uint64_t>{5});
  const auto batches = intake_.batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> areas;
  for (const auto& event : batches[0].body["events"]) areas.push_back(event["area"]);
  ASSERT_GE(areas.size(), 2u);
  EXPECT_EQ(areas[0], "lifecycle");
  EXPECT_EQ(areas[1], "crash");
  const std::string crash = batches[0].body["events"][1]["event"];
  EXPECT_NE(crash.find("panicked at ?: fatal signal SIGSEGV"), std::string::npos) << crash;
  // The batch carries the session id of the run that uploads.
  EXPECT_EQ(batches[0].body["session_id"], state_->session_id);
}

}  // namespace
}  // namespace tallowmere::backend
