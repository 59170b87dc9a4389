// The project's own stand-in for the cloud service: a real HTTP(S) server on
// 127.0.0.1 that tests talk to through the program's own HTTP client.
//
// Every request is recorded in a journal. Replies come from scripted queues
// (consumed in order) or from route handlers; anything else is answered 404.
// Replies can carry faults: a delay, a body streamed in chunks with pauses
// (or held until the test releases it), a never-ending stream, a connection
// dropped or reset without a reply, a reply cut off after its headers.
//
//   FakeService svc;
//   ASSERT_TRUE(svc.start({.tls = true}).has_value());
//   svc.enqueue("GET", "/instance/me", Reply::json(503, {{"error", "busy"}}));
//   svc.on("GET", "/instance/me", [](const RecordedRequest&) {
//     return Reply::json(200, {{"status", "running"}, {"customerId", "c1"}});
//   });
//   ... point the client at svc.base_url(), trusting svc.ca_file() ...
//   ASSERT_TRUE(svc.wait_for_requests(2));
//   EXPECT_EQ(svc.requests()[0].header("authorization"), "Bearer id-1");
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowmere::test {

// Orders header names without regard to ASCII case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using ParamMap = std::multimap<std::string, std::string, std::less<>>;

// Decodes an application/x-www-form-urlencoded text (also a URL query):
// pairs split at "&", name and value at the first "=", "%XX" escapes and
// "+" as a space. Pairs keep their order of appearance.
ParamMap parse_form(std::string_view text);

// One request as the fake service received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // the path without the query, percent-decoded
  std::string target;  // the request target exactly as sent
  ParamMap query;      // decoded query parameters
  HeaderMap headers;   // names compare without regard to case
  std::string body;  // in the journal cut to Options::journal_body_limit bytes
  std::size_t body_size = 0;  // the length of the whole body as received
  std::map<std::string, std::string, std::less<>> path_params;  // "{name}" segments of the matched route
  std::chrono::system_clock::time_point time;
  int remote_port = 0;  // the client's port: tells connections apart

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> path_param(std::string_view name) const;
  // The body read as a form (application/x-www-form-urlencoded).
  ParamMap form() const;
  std::optional<std::string> form_param(std::string_view name) const;
  // The token of an "Authorization: Bearer <token>" header.
  std::optional<std::string> bearer() const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// A piece of a streamed body. The piece is written after `delay` has passed
// and, when `after_signal` names a signal, once the test has raised it with
// FakeService::signal.
struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};
  std::string after_signal;
};

// Cuts a body into pieces at the given byte offsets (ascending, each at
// most text.size()), e.g. to split a server-sent event inside a UTF-8
// sequence or between "\r" and "\n".
std::vector<Chunk> split_body(std::string_view text, const std::vector<std::size_t>& cuts);

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // sent as Content-Type when not empty
  std::string body;          // ignored when the reply is streamed

  // Wait this long before answering at all.
  std::chrono::milliseconds delay{0};

  // A streamed body: sent piece by piece. With chunked_encoding each piece
  // is one chunk of Transfer-Encoding: chunked; without it the reply
  // declares the total Content-Length and writes the pieces as they come.
  std::vector<Chunk> chunks;
  bool chunked_encoding = true;
  // After the pieces, keep the stream open without sending anything more
  // until the client goes away or the service stops.
  bool endless = false;
  // After the pieces, cut the connection instead of ending the body.
  bool abort_after_chunks = false;

  // Close the connection without sending a single byte.
  bool drop_connection = false;
  // Reset the connection (TCP RST) without sending a single byte.
  bool reset_connection = false;
  // Send the status line and headers (with the body's length declared),
  // then close the connection without sending the body.
  bool close_after_headers = false;

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body,
                    std::string content_type = "text/plain; charset=utf-8");
  static Reply empty(int status);
  static Reply stream(std::vector<Chunk> chunks, std::string content_type = "text/event-stream");
  static Reply dropped();
  static Reply reset();

  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds wait);

  bool streamed() const { return !chunks.empty() || endless || abort_after_chunks; }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeService {
 public:
  struct Options {
    bool tls = false;
    // Host names besides "localhost" that the server certificate covers,
    // for hosts that a test maps onto 127.0.0.1 (curl's connect-to).
    std::vector<std::string> extra_dns_names;
    // 0 picks a free port.
    int port = 0;
    // The journal keeps at most this many bytes of each body (handlers
    // always see the whole body), so that tests uploading large files do
    // not keep a copy of each in memory.
    std::size_t journal_body_limit = static_cast<std::size_t>(-1);
  };

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 and starts serving. Fails with a message when the port
  // cannot be bound or the certificate cannot be made.
  std::expected<void, std::string> start(Options options);
  std::expected<void, std::string> start() { return start(Options{}); }
  // Stops serving. Open streams end and idle connections are closed, so
  // this returns promptly. Called by the destructor.
  void stop();
  bool running() const;

  int port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  // "127.0.0.1:<port>": the form of a host name without a scheme.
  std::string host_and_port() const;
  // The PEM file of the certificate authority that signed the server
  // certificate (one authority for the whole test process); empty for HTTP.
  std::filesystem::path ca_file() const;
  std::string ca_pem() const;

  // Route handlers. A pattern is a path whose segments may be "{name}"
  // (one segment, recorded in path_params) and whose last segment may be
  // "*" (the rest of the path). The method "*" matches every method. A
  // later route is tried before an earlier one, so a test can override a
  // route family; registering the same method and pattern again replaces it.
  void on(std::string method, std::string pattern, Handler handler);
  void on(std::string method, std::string pattern, Reply reply);
  // A scripted reply, consumed once, before routes are consulted. Replies
  // queued for the same method and path are used in the order given.
  void enqueue(std::string method, std::string path_or_pattern, Reply reply);
  std::size_t scripted_left() const;

  // The journal.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t request_count() const;
  // Waits until at least n requests are recorded; false when the deadline
  // passes first.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  // Waits until at least n requests with this method and path are recorded.
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  // Empties the journal, the scripted queues and the raised signals.
  // Routes stay.
  void clear();

  // Raises a signal: pieces of streamed bodies that wait for it are sent.
  // A signal stays raised until clear().
  void signal(const std::string& name);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::test
