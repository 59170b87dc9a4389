// The fake service itself, driven with plain libcurl: what it records, what
// it answers and the faults it can inject. Every other service test leans
// on these behaviours.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support_selftest/curl_call.h"

namespace tallowmere::test {
namespace {

using namespace std::chrono_literals;

// Waits for the first piece of a streamed body to reach the client.
class FirstPiece {
 public:
  // Runs on the client's thread from inside curl's write callback. The piece is copied because the
  // view points into curl's buffer, and true lets the transfer go on.
  bool seen(std::string_view piece) {
    std::lock_guard lock(mutex_);
    pieces_.emplace_back(piece);
    arrived_.notify_all();
    return true;
  }
  // The predicate covers a piece that arrived before the wait began. After 10 seconds without one
  // the list comes back empty, so the test fails on its comparison and does not hang here.
  std::vector<std::string> wait() {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 10s, [&] { return !pieces_.empty(); });
    return pieces_;
  }

 private:
  // Guards pieces_, which the client thread fills while the test thread reads it.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> pieces_;
};

TEST(ParseForm, DecodesPairsInOrder) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // A bare plus becomes a space, while %2B decodes to a real plus. A name without "=" gets an
  // empty value, the empty pair in "&&" is dropped, and only the first "=" splits, so "f=a=b"
  // gives f the value "a=b". Broken escapes such as "%zz" and "%4" stay as written.
  const std::vector<Case> cases = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"c=%41%2f%2B&d", {{"c", "A/+"}, {"d", ""}}},
      {"e=&&f=a=b", {{"e", ""}, {"f", "a=b"}}},
      {"g=%zz%4", {{"g", "%zz%4"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ParamMap parsed = parse_form(c.text);
    // Copying into a vector makes the comparison cover the order of the pairs as well as their
    // content.
    std::vector<std::pair<std::string, std::string>> got(parsed.begin(), parsed.end());
    EXPECT_EQ(got, c.pairs) << c.text;
  }
}

// The parameter tells whether the service speaks TLS; the same test body runs once for each value.
class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, RecordsTheRequestAndAnswersFromTheRoute) {
  const bool tls = GetParam();
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = tls}).has_value());
  EXPECT_EQ(svc.base_url().rfind(tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u);
  // Without TLS there is no authority file. The empty path then makes perform() leave
  // CURLOPT_CAINFO unset, so the call below can pass ca_file in both runs.
  EXPECT_EQ(svc.ca_file().empty(), !tls);
  // The answer is built from the recorded request, so the echoed "bug" shows that the body had
  // reached the handler before the reply was made.
  svc.on("POST", "/v1/feedback", [](const RecordedRequest& r) {
    return Reply::json(201, {{"echo", r.json().value("kind", "")}}).with_header("X-Served-By", "fake");
  });

  CurlResult result = perform({.method = "POST",
                               .url = svc.base_url() + "/v1/feedback?wake=1&q=a%20b+c",
                               .headers = {"Authorization: Bearer tok-1", "Content-Type: application/json",
                                           "X-Custom: Value"},
                               .body = R"({"kind":"bug"})",
                               .ca_file = svc.ca_file()});
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, R"({"echo":"bug"})");
  EXPECT_EQ(result.headers.find("content-type")->second, "application/json");
  // The route set "X-Served-By" and perform() stores names as received, so this lookup also relies
  // on HeaderMap ignoring case.
  EXPECT_EQ(result.headers.find("x-served-by")->second, "fake");

  auto journal = svc.requests();
  ASSERT_EQ(journal.size(), 1u);
  const RecordedRequest& r = journal[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/feedback");
  EXPECT_EQ(r.target, "/v1/feedback?wake=1&q=a%20b+c");
  EXPECT_EQ(r.query_param("wake"), "1");
  // Both "%20" and "+" decode to a space here, while target above keeps the query exactly as it
  // was sent.
  EXPECT_EQ(r.query_param("q"), "a b c");
  EXPECT_EQ(r.header("x-custom"), "Value");
  EXPECT_EQ(r.header("X-CUSTOM"), "Value");
  EXPECT_EQ(r.bearer(), "tok-1");
  EXPECT_EQ(r.body, R"({"kind":"bug"})");
  EXPECT_GT(r.remote_port, 0);
  // The client sent no such header, so a value could only have been added on the server's side;
  // the journal must not show it as part of the request.
  EXPECT_FALSE(r.header("REMOTE_ADDR").has_value());
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(FakeServiceTls, CertificateCoversRequestedHostNamesOnly) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true, .extra_dns_names = {"www.googleapis.com"}}).has_value());
  svc.on("GET", "/drive/v3/files/{id}", Reply::text(200, "file"));
  const std::string mapping = "::127.0.0.1:" + std::to_string(svc.port());

  struct Case {
    std::string url;
    CURLcode expected;
  };
  // The first name was asked for through extra_dns_names, localhost is covered without asking, and
  // the third was not requested. It reaches the same service through the mapping, so its failure
  // comes from the certificate check and not from the network.
  const std::vector<Case> cases = {
      {"https://www.googleapis.com/drive/v3/files/abc", CURLE_OK},
      {"https://localhost:" + std::to_string(svc.port()) + "/drive/v3/files/abc", CURLE_OK},
      {"https://oauth2.googleapis.com/drive/v3/files/abc", CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    CurlResult result = perform({.url = c.url, .ca_file = svc.ca_file(), .connect_to = {mapping}});
    EXPECT_EQ(result.code, c.expected) << c.url << ": " << curl_easy_strerror(result.code);
  }
  // Without the authority's file the certificate is not trusted.
  EXPECT_EQ(perform({.url = svc.base_url() + "/drive/v3/files/abc"}).code, CURLE_PEER_FAILED_VERIFICATION);
}

// Tests that run several services can hand the client one authority file: both report the same
// path, and a call to one succeeds with the file obtained from the other.
TEST(FakeServiceTls, OneAuthorityForEveryServiceOfTheProcess) {
  FakeService auth;
  FakeService api;
  ASSERT_TRUE(auth.start({.tls = true}).has_value());
  ASSERT_TRUE(api.start({.tls = true}).has_value());
  EXPECT_EQ(auth.ca_file(), api.ca_file());
  api.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}}));
  EXPECT_EQ(perform({.url = api.base_url() + "/instance/me", .ca_file = auth.ca_file()}).code, CURLE_OK);
}

TEST(FakeServiceScript, ScriptedRepliesComeFirstInOrderThenTheRoute) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  svc.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}}));
  svc.enqueue("GET", "/instance/me", Reply::text(503, "busy"));
  svc.enqueue("POST", "/instance/me", Reply::text(418, "other method"));
  svc.enqueue("GET", "/provision", Reply::text(500, "other path"));
  svc.enqueue("GET", "/instance/me", Reply::text(429, "slow down"));
  // Counts scripted replies over all methods and paths: two for GET /instance/me, one for the POST
  // and one for /provision.
  EXPECT_EQ(svc.scripted_left(), 4u);

  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(perform({.url = svc.base_url() + "/instance/me"}).status);
  // The two matching replies are used up in the order they were queued, passing over the POST and
  // /provision entries between them. The third call finds none left and falls back to the route.
  EXPECT_EQ(statuses, (std::vector<long>{503, 429, 200}));
  EXPECT_EQ(svc.scripted_left(), 2u);
  EXPECT_EQ(perform({.url = svc.base_url() + "/nowhere"}).status, 404);
  EXPECT_EQ(svc.requests("GET", "/instance/me").size(), 3u);
  // Three calls to /instance/me plus the one answered with 404: a request without a route is
  // recorded too.
  EXPECT_EQ(svc.request_count(), 4u);

  svc.clear();
  EXPECT_EQ(svc.request_count(), 0u);
  EXPECT_EQ(svc.scripted_left(), 0u);
  EXPECT_EQ(perform({.url = svc.base_url() + "/instance/me"}).status, 200);  // routes survive clear()
}

TEST(FakeServiceRoutes, PatternsCaptureSegmentsAndLaterRoutesWin) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // The returned handler holds its own copy of the name, since it runs long after this call has
  // ended. It appends the captured segments, so "messages" with id s1 answers "messages id=s1".
  auto named = [](std::string name) {
    return [name](const RecordedRequest& r) {
      std::string text = name;
      for (const auto& [k, v] : r.path_params) text += " " + k + "=" + v;
      return Reply::text(200, text);
    };
  };
  svc.on("GET", "/chat/sessions/{id}/messages", named("messages"));
  // The method "*" accepts PUT and DELETE alike, and the "*" at the end of the path takes the
  // rest, slashes included, without recording a path parameter.
  svc.on("*", "/files/*", named("files"));
  svc.on("GET", "/chat/sessions/{id}", named("session"));
  svc.on("GET", "/chat/sessions/{id}", named("session-v2"));  // replaces the earlier one
  // This path also fits the {id} pattern above; it wins because it is registered later.
  svc.on("GET", "/chat/sessions/special", named("special"));

  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
  };
  // A {id} stands for exactly one segment that is not empty, so "/chat/sessions/" and a path with
  // an extra segment find no route. A known path with the wrong method also gets 404, not 405.
  const std::vector<Case> cases = {
      {"GET", "/chat/sessions/s1/messages", 200, "messages id=s1"},
      {"GET", "/chat/sessions/s1", 200, "session-v2 id=s1"},
      {"GET", "/chat/sessions/special", 200, "special"},
      {"GET", "/chat/sessions/", 404, ""},
      {"GET", "/chat/sessions/s1/messages/extra", 404, ""},
      {"PUT", "/files/a/b/c", 200, "files"},
      {"DELETE", "/files/x", 200, "files"},
      {"POST", "/chat/sessions/s1", 404, ""},
  };
  for (const auto& c : cases) {
    CurlResult result = perform({.method = c.method, .url = svc.base_url() + c.path});
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(result.body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST(FakeServiceFaults, ConnectionFaultsReachTheClientAndTheServiceCarriesOn) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  svc.on("GET", "/ok", Reply::text(200, "fine"));

  // The headers announce the length of this body but the bytes do not follow. The body has to be
  // non-empty, as curl reports CURLE_PARTIAL_FILE for the missing bytes.
  Reply cut = Reply::text(200, "{\"partial\":true}", "application/json");
  cut.close_after_headers = true;
  // The one piece is sent and the connection is then broken off before the closing chunk. How curl
  // names this depends on how it notices the end, so two codes are accepted.
  Reply truncated = Reply::stream({{"data: one\n\n"}});
  truncated.abort_after_chunks = true;
  struct Case {
    std::string name;
    Reply reply;
    std::vector<CURLcode> expected;  // what curl may call it
  };
  const std::vector<Case> cases = {
      {"dropped", Reply::dropped(), {CURLE_GOT_NOTHING}},
      {"reset", Reply::reset(), {CURLE_RECV_ERROR}},
      {"close after headers", cut, {CURLE_PARTIAL_FILE}},
      {"chunked body cut off", truncated, {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
  };
  for (bool tls : {false, true}) {
    FakeService tls_svc;
    // The plain pass uses the service started above; the second one is started, with its own /ok
    // route, in the TLS pass alone.
    FakeService& target = tls ? tls_svc : svc;
    if (tls) {
      ASSERT_TRUE(tls_svc.start({.tls = true}).has_value());
      tls_svc.on("GET", "/ok", Reply::text(200, "fine"));
    }
    for (const auto& c : cases) {
      target.enqueue("GET", "/fault", c.reply);
      CurlResult result = perform({.url = target.base_url() + "/fault", .ca_file = target.ca_file()});
      EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), result.code), c.expected.end())
          << c.name << (tls ? " over TLS" : "") << ": " << curl_easy_strerror(result.code);
      // perform() uses a new handle each time, so this call opens a new connection. It shows that
      // the fault ended its own connection and left the service answering others.
      CurlResult after = perform({.url = target.base_url() + "/ok", .ca_file = target.ca_file()});
      EXPECT_EQ(after.code, CURLE_OK) << c.name;
      EXPECT_EQ(after.body, "fine") << c.name;
    }
  }
}

TEST(FakeServiceFaults, MalformedBodyIsSentAsIs) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // The object is left unclosed on purpose: the text must go out byte for byte, without being
  // parsed or repaired, so that clients can be tested on broken JSON.
  svc.on("GET", "/instance/me", Reply::text(200, "{\"status\": \"running\",", "application/json"));
  CurlResult result = perform({.url = svc.base_url() + "/instance/me"});
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.body, "{\"status\": \"running\",");
}

TEST(FakeServiceFaults, DelayedReplyArrivesAfterItsDelay) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // The delay is far below the 10-second limit that perform() uses by default, so the call still
  // completes normally.
  svc.enqueue("GET", "/slow", Reply::text(200, "late").after(50ms));
  CurlResult result = perform({.url = svc.base_url() + "/slow"});
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.body, "late");
}

TEST(FakeServiceFaults, ClientGivesUpOnAReplyThatIsHeldBack) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // Far longer than the client waits: the client's own time limit ends the
  // call, and stopping the service does not wait for the delay either.
  svc.enqueue("GET", "/slow", Reply::text(200, "never seen").after(1h));
  CurlResult result = perform({.url = svc.base_url() + "/slow", .timeout_ms = 200});
  EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT);
  svc.stop();
  EXPECT_FALSE(svc.running());
}

// The parameter chooses chunked encoding (true) or a reply with a Content-Length (false).
class SplitBody : public ::testing::TestWithParam<bool> {};

TEST_P(SplitBody, PiecesArriveSeparatelyAndJoinUpByteExact) {
  const bool chunked = GetParam();
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // An SSE event split inside its JSON and inside the blank line ending it.
  Reply reply = Reply::stream({{"data: {\"delta\":\"he"},
                               {"llo\"}\n", 0ms, "second"},
                               {"\n", 0ms, "third"},
                               {"data: [DONE]\n\n"}});
  // Both framings must deliver the same pieces at the same moments; only the headers checked at
  // the end differ.
  reply.chunked_encoding = chunked;
  svc.on("POST", "/v1/chat/completions", reply);

  FirstPiece first;
  CurlResult result;
  // The thread writes result through a reference, so the test reads it after join() and not
  // before. FirstPiece has its own lock and can be used while the transfer runs.
  std::thread client([&] {
    result = perform({.method = "POST",
                      .url = svc.base_url() + "/v1/chat/completions",
                      .body = "{}",
                      .on_data = [&](std::string_view piece) { return first.seen(piece); }});
  });
  // The second piece waits for its signal, so the client holds exactly the first.
  EXPECT_EQ(first.wait(), std::vector<std::string>{"data: {\"delta\":\"he"});
  // The signals are sent back to back, so "third" may be given before the service gets to the
  // piece waiting for it. The test relies on a signal being kept until then.
  svc.signal("second");
  svc.signal("third");
  client.join();

  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.body, "data: {\"delta\":\"hello\"}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(result.headers.find("content-type")->second, "text/event-stream");
  if (chunked) {
    EXPECT_EQ(result.headers.find("transfer-encoding")->second, "chunked");
  } else {
    EXPECT_EQ(result.headers.find("content-length")->second, std::to_string(result.body.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkedAndWithLength, SplitBody, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "chunked" : "content_length"; });

TEST(FakeServiceStreams, StopEndsANeverEndingStream) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  Reply reply = Reply::stream({{": keep-alive\n\n"}});
  // After its one piece the stream stays open without repeating it, which is why the body checked
  // below holds a single keep-alive comment.
  reply.endless = true;
  svc.on("GET", "/events", reply);

  FirstPiece first;
  CurlResult result;
  std::thread client([&] {
    result = perform({.url = svc.base_url() + "/events",
                      .ca_file = svc.ca_file(),
                      .timeout_ms = 60'000,
                      .on_data = [&](std::string_view piece) { return first.seen(piece); }});
  });
  // Waiting for the first piece makes sure that stop() falls in the middle of a running stream and
  // not before the request arrives.
  EXPECT_EQ(first.wait().size(), 1u);
  svc.stop();
  client.join();
  EXPECT_NE(result.code, CURLE_OK);
  // The client's own limit is 60 seconds. An error other than a timeout shows that stop() ended
  // the transfer.
  EXPECT_NE(result.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(result.body, ": keep-alive\n\n");
}

TEST(FakeServiceStreams, StopDoesNotWaitForIdleKeepAliveConnections) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  svc.on("GET", "/ok", Reply::text(200, "fine"));
  // A handle that keeps its connection open after the call, as the
  // program's pooled client does.
  CURL* curl = curl_easy_init();
  std::string url = svc.base_url() + "/ok";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Discards the body; without a callback curl would write it to standard output.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  auto journal = svc.requests();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].remote_port, journal[1].remote_port);  // the connection was reused
  // The handle is cleaned up after this line, so its idle connection is still open while the
  // service stops.
  svc.stop();
  curl_easy_cleanup(curl);
}

TEST(FakeServiceJournal, WaitForRequestsSeesRequestsStillInFlight) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  Reply held = Reply::stream({{"late", 0ms, "release"}});
  svc.on("GET", "/held", held);
  // No request has been sent yet, so the wait runs out after 20 ms and reports false.
  EXPECT_FALSE(svc.wait_for_requests(1, 20ms));

  std::thread client([&] { perform({.url = svc.base_url() + "/held"}); });
  // The reply is still held back for its signal, so a request has to enter the journal before its
  // answer is complete.
  EXPECT_TRUE(svc.wait_for_requests("GET", "/held", 1));
  EXPECT_EQ(svc.requests()[0].path, "/held");
  // The signal must come before join(): the client thread is waiting for the held piece and would
  // otherwise sit there until its time limit.
  svc.signal("release");
  client.join();
}

TEST(FakeServiceJournal, BodiesReachHandlersWholeAndTheJournalCutToItsLimit) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.journal_body_limit = 16}).has_value());
  // Answers with the size and the last 8 characters, which together show that the handler got the
  // body to its end: 100,000 times "x" gives "100000:xxxxxxxx". Bodies need at least 8 bytes, or
  // the subtraction would wrap round.
  svc.on("*", "/upload", [](const RecordedRequest& r) {
    return Reply::text(200, std::to_string(r.body.size()) + ":" + r.body.substr(r.body.size() - 8));
  });
  const std::string payload(100'000, 'x');
  const std::string multipart = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + payload +
                                "\r\n--b0undary--\r\n";
  struct Case {
    std::string method;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"PUT", "application/octet-stream", payload},
      {"POST", "application/x-www-form-urlencoded", "a=" + payload},  // far over cpp-httplib's own form limit
      {"POST", "multipart/form-data; boundary=b0undary", multipart},  // kept as sent, not taken apart
      {"PATCH", "application/json", "[" + std::string(50'000, '1') + "]"},
  };
  for (const auto& c : cases) {
    // Empties the journal so that it holds one entry per case; the route stays in place.
    svc.clear();
    CurlResult result = perform({.method = c.method,
                                 .url = svc.base_url() + "/upload",
                                 .headers = {"Content-Type: " + c.content_type},
                                 .body = c.body});
    EXPECT_EQ(result.status, 200) << c.content_type;
    EXPECT_EQ(result.body, std::to_string(c.body.size()) + ":" + c.body.substr(c.body.size() - 8)) << c.content_type;
    auto journal = svc.requests();
    ASSERT_EQ(journal.size(), 1u);
    // The limit cuts the stored text while body_size keeps the full count. The form case is
    // 100,002 bytes long and is stored as "a=" and 14 times "x".
    EXPECT_EQ(journal[0].body, c.body.substr(0, 16)) << c.content_type;
    EXPECT_EQ(journal[0].body_size, c.body.size()) << c.content_type;
  }
}

TEST(SplitBodyAt, CutsAtTheGivenOffsets) {
  struct Case {
    std::string text;
    std::vector<std::size_t> cuts;
    std::vector<std::string> pieces;
  };
  // Each list of n cuts gives n + 1 pieces, empty ones included. In the first case offset 7 falls
  // between the two bytes of a UTF-8 character and offset 9 between "\r" and "\n". In the last, 1
  // is raised to the previous cut 2 and gives "", and 10 is lowered to the length 3 and gives "c".
  const std::vector<Case> cases = {
      {"data: \xC3\xA9\r\n\r\n", {7, 9}, {"data: \xC3", "\xA9\r", "\n\r\n"}},
      {"abc", {}, {"abc"}},
      {"abc", {0, 3}, {"", "abc", ""}},
      {"abc", {2, 1, 10}, {"ab", "", "c", ""}},  // offsets out of order or past the end are clamped
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& chunk : split_body(c.text, c.cuts)) got.push_back(chunk.data);
    EXPECT_EQ(got, c.pieces) << c.text;
  }
}

TEST(FakeServiceLifecycle, StartFailsOnAPortInUse) {
  FakeService first;
  ASSERT_TRUE(first.start().has_value());
  FakeService second;
  // The first service is still running and holds the port, so the second cannot bind it. The
  // failure comes back as an error text that has to name the port.
  auto started = second.start({.port = first.port()});
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find(std::to_string(first.port())), std::string::npos);
}

}  // namespace
}  // namespace tallowmere::test
