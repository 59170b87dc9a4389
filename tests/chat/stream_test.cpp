// The streaming client against the fake assistant host over HTTPS on
// 127.0.0.1: chunks, waking, retries, cancellation, and the request itself.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/chat_stream.h"
#include "chat_fixture.h"
#include "util/log.h"

namespace tallowmere::backend {
namespace {

using nlohmann::json;
using test::Chunk;
using test::Reply;

// One server-sent event whose data line carries a text delta, closed by the blank line that ends
// it. The text is spliced in without JSON escaping, so pass plain letters: a quote or backslash
// would change the JSON around it.
std::string content(std::string text) { return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n"; }

// Tests script replies on host, call stream() and then compare chunks, logs and the requests host
// recorded. The clock, the token store and svc, which answers the instance probes, are inherited
// from ChatFixture.
class StreamTest : public test::ChatFixture {
 protected:
  // Order matters: the base sets up the clock used below, and the host must be started before its
  // CA file and port are read. The sink goes in last, so logs holds nothing from the setup steps
  // above it.
  void SetUp() override {
    ChatFixture::SetUp();
    ASSERT_TRUE(host.start({.tls = true}).has_value());
    http = HttpClient::create(backend_http_settings(host.ca_file())).value();
    c = client();
    c->replace_connection_host(host.host_and_port());
    // With a fresh Running status in the cache, opening a stream sends no probe to svc. Tests
    // about waking overwrite this record first.
    c->record_instance_fetch(InstanceStatus::Running, clock->instant());
    // The sink captures this and takes the same mutex as the chunk callback, so code that holds
    // the mutex must not log.
    log::set_console_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      logs.emplace_back(line);
    });
  }
  // The sink points into the fixture, so it has to be gone before the fixture is destroyed, or a
  // later log line would reach a dead object.
  void TearDown() override { log::set_console_sink(nullptr); }

  // Runs one turn and returns what open_stream returned. An id is filled in only when it is empty;
  // the cancellation tests depend on the default "reply-1", because they cancel by that name.
  std::expected<void, BackendError> stream(StreamTurn turn = {}) {
    if (turn.message_id.empty()) turn.message_id = "reply-1";
    if (turn.session_id.empty()) turn.session_id = "thread-1";
    return open_stream(*c, turn, [this](const ::tallowmere::json::OrderedJson& chunk) {
      // Dumping the ordered JSON keeps the members in the order they were built, which lets tests
      // compare whole strings, key order included.
      std::string text = ::tallowmere::json::dump(chunk);
      {
        // The inner braces end the lock before on_chunk runs. The console sink locks this same
        // non-recursive mutex, so a line logged from the hook would otherwise deadlock.
        std::lock_guard lock(mutex);
        chunks.push_back(text);
      }
      if (on_chunk) on_chunk(text);  // outside the lock: it may log
    });
  }
  // Reads chunks without the lock, so call it after stream() has returned. A chunk with no "kind"
  // makes the conversion to string throw, which fails the test.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& ch : chunks) out.push_back(json::parse(ch)["kind"]);
    return out;
  }
  // Searches the lines gathered since SetUp. Clearing chunks or host does not reset them, so in a
  // looping test a match may come from an earlier pass.
  bool logged(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Filters by path, so the counts in the tests are completion attempts and nothing else the host
  // may have been asked.
  std::vector<test::RecordedRequest> completions() {
    std::vector<test::RecordedRequest> out;
    for (auto& r : host.requests()) {
      if (r.path == "/v1/chat/completions") out.push_back(r);
    }
    return out;
  }

  test::FakeService host;
  // One client serves the whole test, so its connection host and cached instance status carry over
  // from one stream() call to the next.
  std::shared_ptr<BackendClient> c;
  // Guards chunks and logs. on_chunk is not guarded and is set before stream() is called.
  std::mutex mutex;
  std::vector<std::string> chunks;
  std::vector<std::string> logs;
  std::function<void(const std::string&)> on_chunk;
};

// The body mixes a comment line, CRLF and LF endings, a named event and a usage record. "Hel" and
// "lo" come out as separate deltas and again joined as finalBody "Hello"; the usage record
// supplies 7 and 2. The event after [DONE] must leave no trace, and the tool payload keeps "z"
// ahead of "a".
TEST_F(StreamTest, RelaysChunksInOrderFromABodySplitAnywhere) {
  const std::string body = ": hi\r\n" + content("Hel") + "event: tool_use\ndata: {\"z\":1,\"a\":2}\n\n" + content("lo") +
                           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\r\n\r\n"
                           "data: [DONE]\n\n" + content("ignored");
  // The first pass sends the body uncut as a baseline. The opening line ": hi\r\n" is six bytes
  // long, so a cut at 5 parts its CR from its LF and a cut at 6 falls right after the line.
  for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{}, {1, 5, 6, 40, 41, 90}, {3, 4, 120}}) {
    chunks.clear();
    host.clear();
    host.enqueue("POST", "/v1/chat/completions", Reply::stream(test::split_body(body, cuts)));
    auto ended = stream();
    ASSERT_TRUE(ended.has_value()) << backend_error_to_string(ended.error());
    EXPECT_EQ(chunks, (std::vector<std::string>{
                          R"({"kind":"delta","messageId":"reply-1","text":"Hel"})",
                          R"({"kind":"toolUse","messageId":"reply-1","payload":{"z":1,"a":2}})",
                          R"({"kind":"delta","messageId":"reply-1","text":"lo"})",
                          R"({"kind":"done","messageId":"reply-1","finalBody":"Hello","inputTokens":7,"outputTokens":2})",
                      }));
  }
  EXPECT_TRUE(svc.requests().empty());  // a running instance is not probed
}

// The two cases differ in whether the turn has messages and attachments. In the second, two
// messages go in and three come out: the clock text at index 0, then the caller's own system and
// user messages, unchanged, at 1 and 2.
TEST_F(StreamTest, RequestCarriesTheTurnAndTheWallClockFirst) {
  const struct {
    std::vector<std::string> attachments;
    json messages;
  } cases[] = {
      {{}, json::array()},
      {{"f-1"}, json::array({{{"role", "system"}, {"content", "ui"}}, {{"role", "user"}, {"content", "hi"}}})},
  };
  for (const auto& tc : cases) {
    host.clear();
    host.enqueue("POST", "/v1/chat/completions", Reply::stream({{"data: [DONE]\n\n"}}));
    ASSERT_TRUE(stream({"reply-1", "thread/9", tc.messages, tc.attachments}).has_value());
    auto reqs = completions();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.header("authorization"), "Bearer acc-1");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    EXPECT_EQ(r.header("x-openclaw-model"), "anthropic/claude-sonnet-4-6");
    // The session id travels verbatim in the header, slash included; nothing percent-encodes it
    // here.
    EXPECT_EQ(r.header("x-openclaw-session-key"), "thread/9");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto sent = r.json();
    EXPECT_EQ(sent["model"], "openclaw");
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["max_completion_tokens"], 32000);
    EXPECT_EQ(sent["stream_options"], (json{{"include_usage", true}}));
    // Without attachments the key is left out altogether, not sent as an empty list.
    EXPECT_EQ(sent.contains("attachment_ids"), !tc.attachments.empty());
    if (!tc.attachments.empty()) {
      EXPECT_EQ(sent["attachment_ids"], json(tc.attachments));
    }
    ASSERT_EQ(sent["messages"].size(), tc.messages.size() + 1);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("Current wall clock: "));
    for (std::size_t i = 0; i < tc.messages.size(); ++i) EXPECT_EQ(sent["messages"][i + 1], tc.messages[i]);
    EXPECT_EQ(r.body, json::parse(r.body).dump());  // compact, keys sorted
  }
}

// Three probes answer asleep, waking and running, so there are two waits between them. The caller
// sees a single "waking" chunk although two replies were not yet running, and the completion is
// posted once, after the last probe.
TEST_F(StreamTest, SleepingHostIsWokenOnceAndTheNewHostIsUsed) {
  c->record_instance_fetch(InstanceStatus::Asleep, clock->instant());
  svc.enqueue("GET", "/instance/me", Reply::json(200, {{"customerId", "cus-1"}, {"status", "asleep"}}));
  svc.enqueue("GET", "/instance/me", Reply::json(200, {{"customerId", "cus-1"}, {"status", "waking"}}));
  // The reply names the same port under "localhost", so the client's host string changes while the
  // same fake host still answers.
  svc.enqueue("GET", "/instance/me",
              Reply::json(200, {{"customerId", "cus-1"}, {"status", "running"}, {"connectionHost", "localhost:" + std::to_string(host.port())}}));
  host.enqueue("POST", "/v1/chat/completions", Reply::stream({{content("x")}, {"data: [DONE]\n\n"}}));
  ASSERT_TRUE(stream().has_value());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"waking", "delta", "done"}));
  EXPECT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(svc.requests()[0].query_param("wake"), "1");
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4000),
                                                                    std::chrono::milliseconds(4000)}));
  EXPECT_TRUE(logged("wake: running"));
  EXPECT_TRUE(logged("open_stream: host changed mid-open"));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(c->connection_host(), "localhost:" + std::to_string(host.port()));
}

// Neither a stopped instance nor a refused probe blocks the turn: one probe goes out, then the
// completion is posted anyway.
TEST_F(StreamTest, HopelessOrUnreachableInstanceStillOpens) {
  for (const Reply& probe : {Reply::json(200, {{"customerId", "cus-1"}, {"status", "stopped"}}), Reply::text(401, "no")}) {
    svc.clear();
    host.clear();
    // The client outlives the pass, so the status is set back to Unknown each time to make the
    // next open probe again.
    c->record_instance_fetch(InstanceStatus::Unknown, clock->instant());
    svc.enqueue("GET", "/instance/me", probe);
    host.enqueue("POST", "/v1/chat/completions", Reply::stream({{"data: [DONE]\n\n"}}));
    ASSERT_TRUE(stream().has_value());
    EXPECT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(completions().size(), 1u);
  }
  EXPECT_TRUE(logged("wake: giving up"));
  EXPECT_TRUE(logged("wake: probe failed"));
}

// Three posts but one recorded wait: the first 503 leads to a probe and a retry without a sleep,
// and the second 503 takes the first step of the backoff.
TEST_F(StreamTest, GatewayErrorWakesOnceThenRetriesOnTheSchedule) {
  svc.on("GET", "/instance/me", Reply::json(200, {{"customerId", "cus-1"}, {"status", "running"}}));
  host.enqueue("POST", "/v1/chat/completions", Reply::text(503, "busy"));
  host.enqueue("POST", "/v1/chat/completions", Reply::text(503, "busy"));
  host.enqueue("POST", "/v1/chat/completions", Reply::stream({{"data: [DONE]\n\n"}}));
  ASSERT_TRUE(stream().has_value());
  EXPECT_EQ(svc.requests().size(), 1u);  // the gateway wake, although the cache said running
  EXPECT_EQ(completions().size(), 3u);
  const auto waits = clock->sleeps();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].count(), 250);
  // The first step is 250 ms plus up to a quarter of it: 250 / 4 is 62 in whole numbers, hence
  // 312.
  EXPECT_LE(waits[0].count(), 312);
}

// A 500 is tried seven times, the first attempt plus six retries, while 401 and 404 end at once.
// The error carries the status and the reply body, and no chunk is delivered, not even "done".
TEST_F(StreamTest, RejectedStatusesEndTheTurnWithTheirText) {
  const struct {
    int status;
    std::size_t requests;
    std::string error;
  } cases[] = {
      {500, 7, "http 500: last"},
      {401, 1, "http 401: last"},
      {404, 1, "http 404: last"},
  };
  for (const auto& tc : cases) {
    host.clear();
    // Registered with on() rather than enqueue(), since the same reply has to answer all seven
    // attempts.
    host.on("POST", "/v1/chat/completions", Reply::text(tc.status, "last"));
    auto ended = stream();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(backend_error_to_string(ended.error()), tc.error);
    EXPECT_EQ(completions().size(), tc.requests);
    EXPECT_TRUE(chunks.empty());
  }
  // The other two statuses make one request each and never wait, so the six sleeps belong to the
  // 500 case. Each lies between its base and a quarter more, for instance 15000 to 18750 ms for
  // the last.
  auto waits = clock->sleeps();
  ASSERT_EQ(waits.size(), 6u);
  const int bases[] = {250, 1000, 2500, 5000, 10000, 15000};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_GE(waits[i].count(), bases[i]);
    EXPECT_LE(waits[i].count(), bases[i] + bases[i] / 4);
  }
}

TEST_F(StreamTest, BrokenStreamsEndAsTheySay) {
  // Cut mid-event: a transport error, and no "done".
  Reply cut = Reply::stream({{content("a")}, {"data: {\"choi"}});
  cut.abort_after_chunks = true;
  host.enqueue("POST", "/v1/chat/completions", cut);
  auto ended = stream();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, BackendError::Kind::Transport);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"delta"}));

  // Ends without [DONE] and without a final line feed: the event still counts.
  chunks.clear();
  // The first event is malformed JSON and is skipped without ending the stream. content("b") is 45
  // characters before its two line feeds, so the cut removes exactly those and leaves a complete
  // data line.
  host.enqueue("POST", "/v1/chat/completions", Reply::stream({{"data: {oops\n\n"}, {content("b").substr(0, 45)}}));
  ASSERT_TRUE(stream().has_value());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"delta", "done"}));
  EXPECT_TRUE(logged("closed without [DONE]"));
}

// The order of the two removals shows which check comes first: in the second call the token is
// still missing, yet the error is about the host.
TEST_F(StreamTest, MissingHostOrTokenRejectsBeforeAnything) {
  ASSERT_TRUE(store->remove("access_token"));
  ASSERT_TRUE(store->remove("refresh_token") || true);
  auto no_token = stream();
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(backend_error_to_string(no_token.error()), "not signed in");
  c->replace_connection_host(std::nullopt);
  auto no_host = stream();
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(backend_error_to_string(no_host.error()), "assistant not provisioned");
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(chunks.empty());
}

// A cancel may arrive before its stream exists. The turn then ends as a success with no chunks and
// no request, and the mark is used up, so a later turn with the same id is not cancelled by it.
TEST_F(StreamTest, CancelBeforeOpenAbandonsTheTurnAndIsConsumed) {
  cancel_stream("reply-1");
  EXPECT_TRUE(is_stream_cancelled("reply-1"));
  ASSERT_TRUE(stream().has_value());
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(is_stream_cancelled("reply-1"));
  EXPECT_TRUE(logged("cancelled before connect"));
}

// After its first chunk the host sends nothing more and keeps the connection open, so the client
// has to notice the cancel without new data to wake it. The turn counts as a success but has no
// "done".
TEST_F(StreamTest, CancelDuringASilentEndlessStreamStopsIt) {
  Reply endless = Reply::stream({{content("first")}});
  endless.endless = true;
  host.enqueue("POST", "/v1/chat/completions", endless);
  on_chunk = [](const std::string&) { cancel_stream("reply-1"); };
  ASSERT_TRUE(stream().has_value());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"delta"}));
  EXPECT_FALSE(is_stream_cancelled("reply-1"));
  EXPECT_TRUE(logged("cancelled mid-stream"));
}

// The lowercase zone name is not recognised: the time falls back to UTC while the name is printed
// as given. Twelve hours later it is 21:12 UTC, which at +14:00 is already 11:12 the next day.
// Fractions print with three, six or nine digits, as few as the value needs, and none for a whole
// second.
TEST(WallClock, DateStampAndZone) {
  using namespace std::chrono;
  const auto at = system_clock::time_point{seconds{1'797'325'954}};  // 2026-12-15T09:12:34Z, a Tuesday
  const struct {
    system_clock::time_point when;
    std::string zone, head;
  } cases[] = {
      {at, "Europe/Berlin", "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T10:12:34+01:00, timezone Europe/Berlin). "},
      {at, "America/New_York", "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T04:12:34-05:00, timezone America/New_York). "},
      {at + hours(12), "Pacific/Kiritimati", "Current wall clock: Wednesday, December 16, 2026 (2026-12-16T11:12:34+14:00, timezone Pacific/Kiritimati). "},
      {at, "europe/berlin", "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T09:12:34+00:00, timezone europe/berlin). "},
      {at + milliseconds(500), "UTC", "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T09:12:34.500+00:00, timezone UTC). "},
      {at + microseconds(1), "UTC", "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T09:12:34.000001+00:00, timezone UTC). "},
      {at + nanoseconds(5), "UTC", "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T09:12:34.000000005+00:00, timezone UTC). "},
      {system_clock::time_point{seconds{951'782'400}}, "UTC", "Current wall clock: Tuesday, February 29, 2000 (2000-02-29T00:00:00+00:00, timezone UTC). "},
  };
  for (const auto& tc : cases) {
    auto text = wall_clock_text(tc.when, tc.zone);
    EXPECT_TRUE(text.starts_with(tc.head)) << text;
    EXPECT_TRUE(text.ends_with("in their local timezone.")) << text;
  }
  // The middle of the text does not depend on the time or zone, so it is checked once. The escaped
  // bytes are the UTF-8 form of the dash.
  EXPECT_NE(wall_clock_text(at, "UTC").find("Use this \xE2\x80\x94 not your training cutoff \xE2\x80\x94 for any date "
                                            "math, calendar lookups, cron schedules, or reminder timing. When the user "
                                            "says \"today\", \"tomorrow\", \"this week\", \"next Friday\", etc., "
                                            "interpret those relative to the date above"),
            std::string::npos);
}

}  // namespace
}  // namespace tallowmere::backend
