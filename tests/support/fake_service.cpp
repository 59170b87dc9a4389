/*
 * Runs an HTTP or HTTPS server inside the test process that answers with replies the test has set
 * up. A request goes from cpp-httplib's threads to Impl::handle, which picks a reply and records
 * the request, then to Impl::send, which plays out delays, streams and connection faults. Tests
 * and server threads share their state under one mutex, and one condition variable wakes both
 * tests that wait for requests and replies that wait for a signal or the stop. stop() has to wake
 * those replies before it joins the server thread.
 */
#include "support/fake_service.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/test_ca.h"

namespace tallowmere::test {

// ---------------------------------------------------------------------------
// Small text helpers

namespace {

// Changes ASCII letters alone, whatever the locale, which suits header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1 marks a character that is no hex digit, by which percent_decode spots a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands: with plus_is_space, "%41+b" gives "A
// b" and "100%" stays "100%".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty parts are kept: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "". Thus "/a" and
// "/a/" are different paths to match_pattern.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Matches a path against a route pattern; fills params from "{name}" segments.
bool match_pattern(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                   std::map<std::string, std::string, std::less<>>* params) {
  // Collected apart from *params, so a pattern that fails halfway leaves no values behind for the
  // next route that handle() tries.
  std::map<std::string, std::string, std::less<>> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& segment = pattern[i];
    if (segment == "*" && i + 1 == pattern.size()) {
      if (params) *params = std::move(found);
      return path.size() >= i;
    }
    if (i >= path.size()) return false;
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      // A parameter needs a value: "/users/{id}" does not match "/users/".
      if (path[i].empty()) return false;
      found[segment.substr(1, segment.size() - 2)] = path[i];
    } else if (segment != path[i]) {
      return false;
    }
  }
  // The pattern is used up here; segments left over in the path mean no match.
  if (path.size() != pattern.size()) return false;
  if (params) *params = std::move(found);
  return true;
}

bool method_matches(const std::string& wanted, const std::string& method) {
  return wanted == "*" || wanted == method;
}

// The socket of the connection between 127.0.0.1:local_port and the client's
// remote_port, or every connection accepted on local_port when remote_port
// is negative. cpp-httplib does not hand its sockets to handlers; the faults
// that act on the connection itself (drop, reset, hang-up checks) need it.
std::vector<int> connection_sockets(int local_port, int remote_port) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Fails for descriptors that are not sockets, which skips open files and pipes.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    int port = 0;
    if (local.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    } else {
      continue;
    }
    // A client in this same process has the service's port as its peer port, not its local one, so
    // its end of the connection is left out.
    if (port != local_port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    // The listening socket has the right local port but no peer, so it drops out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    int peer_port = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (remote_port >= 0 && peer_port != remote_port) continue;
    found.push_back(fd);
  }
  return found;
}

// True when the client has closed or reset its end.
bool peer_gone(int fd) {
  // An unknown socket counts as still connected, so a wait without one runs its full time.
  if (fd < 0) return false;
  // POLLRDHUP also reports a client that shut down just its sending side. The zero timeout below
  // makes this a check, not a wait.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Resets a connection: with a zero linger time, dissolving the association
// sends a TCP RST at once. Later writes of the server fail and it closes the
// socket as usual.
void reset_socket(int fd) {
  linger zero{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
  // The socket is now unconnected, and reads on it fail with ENOTCONN, which
  // OpenSSL takes for "try again": cpp-httplib would spin on it for a second.
  // Marking both directions shut (the call reports ENOTCONN but sets the
  // marks) turns reads into end-of-file and writes into EPIPE.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Names that differ only in the case of ASCII letters are the same key: "Content-Type" finds
// "content-type".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

// Splits first and decodes afterwards, so an encoded '&' stays inside its value: "a=1&b=x%26y&c"
// gives a="1", b="x&y" and c="". Empty pairs are skipped, and the first '=' ends the name.
ParamMap parse_form(std::string_view text) {
  ParamMap params;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string name = percent_decode(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
      params.emplace(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

// ---------------------------------------------------------------------------
// RecordedRequest

namespace {
// The value is copied out, so the result stays usable when the map was a temporary, as in
// form_param.
template <class Map>
std::optional<std::string> first_of(const Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return first_of(headers, name); }
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const { return first_of(query, name); }
std::optional<std::string> RecordedRequest::path_param(std::string_view name) const {
  return first_of(path_params, name);
}
ParamMap RecordedRequest::form() const { return parse_form(body); }
std::optional<std::string> RecordedRequest::form_param(std::string_view name) const {
  return first_of(form(), name);
}

// The scheme is compared without regard to case: "bearer abc" gives "abc". Another scheme, or no
// Authorization header, gives nothing.
std::optional<std::string> RecordedRequest::bearer() const {
  auto value = header("Authorization");
  if (!value) return std::nullopt;
  constexpr std::string_view prefix = "Bearer ";
  if (value->size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower((*value)[i]) != lower(prefix[i])) return std::nullopt;
  }
  return value->substr(prefix.size());
}

// With exceptions switched off, a body that is not JSON gives a discarded value, which
// is_discarded() tells apart from a JSON null.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

// ---------------------------------------------------------------------------
// Reply

std::vector<Chunk> split_body(std::string_view text, const std::vector<std::size_t>& cuts) {
  // Cuts are offsets into the whole text, and n of them give n + 1 pieces: {2, 4} splits "abcdef"
  // into "ab", "cd", "ef".
  std::vector<Chunk> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // A cut behind the previous one or past the end gives an empty piece instead of an invalid
    // range: {5, 3} on "abcdef" gives "abcde", "", "f".
    cut = std::clamp(cut, from, text.size());
    pieces.push_back({std::string(text.substr(from, cut - from))});
    from = cut;
  }
  pieces.push_back({std::string(text.substr(from))});
  return pieces;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  // Invalid UTF-8 in the value is replaced, so building a reply from odd bytes does not throw.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::stream(std::vector<Chunk> chunks, std::string content_type) {
  Reply r;
  r.content_type = std::move(content_type);
  r.chunks = std::move(chunks);
  return r;
}

// The client's connection is shut down in both directions without an answer.
Reply Reply::dropped() {
  Reply r;
  r.drop_connection = true;
  return r;
}

// Unlike dropped(), this ends the connection with a TCP reset, which a client sees as an error and
// not as an orderly close.
Reply Reply::reset() {
  Reply r;
  r.reset_connection = true;
  return r;
}

// Adds without looking for the same name, so a header can be given twice, such as two cookies.
// Returns the reply itself for chaining.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The wait comes before the status and headers are sent, and a second call replaces the first.
// Pauses within a stream belong to its chunks.
Reply& Reply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// ---------------------------------------------------------------------------
// The server

class FakeService::Impl {
 public:
  // The pattern's text is kept so that on() can find the route to replace; its segments are split
  // once, for matching.
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  // A reply for one request: handle() takes it out of the queue when it uses it.
  struct Scripted {
    std::string method;
    std::vector<std::string> segments;
    Reply reply;
  };
  // A reply goes on after `ready`; the other two outcomes end it unfinished.
  enum class Wait { ready, stopped, client_gone };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  Options options;
  int port = 0;
  std::string ca_pem;
  std::filesystem::path ca_file;

  // Guards the journal, routes, scripted replies, signals and the stopping flag. The options and
  // the port are set before the server thread starts, so its threads need no lock for them.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> journal;
  std::vector<Route> routes;
  std::deque<Scripted> scripted;
  std::set<std::string, std::less<>> signals;
  bool stopping = false;

  void handle(const httplib::Request& in, httplib::Response& out, std::string body);
  void send(const Reply& reply, const httplib::Request& in, httplib::Response& out, int fd);
  Wait wait(std::chrono::steady_clock::time_point until, const std::string& signal, int fd);
  int connection_socket(const httplib::Request& in) const;
};

int FakeService::Impl::connection_socket(const httplib::Request& in) const {
  // A TLS request carries its SSL object, which knows its socket. A plain one has to be found by
  // its pair of ports.
  if (in.ssl != nullptr) return SSL_get_fd(in.ssl);
  auto fds = connection_sockets(port, in.remote_port);
  return fds.empty() ? -1 : fds.front();
}

// Returns `ready` once the time has come and the signal, if one is named, has been raised; both
// are needed. With 50 ms to wait and a signal raised after 200 ms, it is ready at about 200 ms. An
// empty name means no signal.
FakeService::Impl::Wait FakeService::Impl::wait(std::chrono::steady_clock::time_point until,
                                                const std::string& signal, int fd) {
  // Woken by signal() and stop(); the short period also notices a client
  // that went away, so a server thread never outlives its stream.
  constexpr auto check_period = std::chrono::milliseconds{20};
  std::unique_lock lock(mutex);
  while (true) {
    if (stopping) return Wait::stopped;
    auto now = std::chrono::steady_clock::now();
    bool signalled = signal.empty() || signals.contains(signal);
    if (signalled && now >= until) return Wait::ready;
    // A signal or stop that comes while the lock is open finds nobody waiting on the condition
    // variable; the next round still sees it, about 20 ms later at most.
    lock.unlock();
    bool gone = peer_gone(fd);
    lock.lock();
    if (gone) return Wait::client_gone;
    auto next = now + check_period;
    // Ends the last sleep on time: with 5 ms left it sleeps 5, not 20. This must not happen before
    // the signal is there, since `until` may then lie in the past and the loop would spin.
    if (signalled && until < next) next = until;
    changed.wait_until(lock, next);
  }
}

// Runs on the server's threads, for several requests at once. A scripted reply goes before the
// routes, so enqueue() overrides a route for one request.
void FakeService::Impl::handle(const httplib::Request& in, httplib::Response& out, std::string body) {
  RecordedRequest request;
  request.method = in.method;
  request.path = in.path;
  request.target = in.target;
  // Taken from the target as sent, so that parse_form does the one and only decoding.
  if (auto q = in.target.find('?'); q != std::string::npos) request.query = parse_form(std::string_view(in.target).substr(q + 1));
  for (const auto& [name, value] : in.headers) {
    // cpp-httplib adds these for its own bookkeeping; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    request.headers.emplace(name, value);
  }
  request.body_size = body.size();
  request.time = std::chrono::system_clock::now();
  request.remote_port = in.remote_port;

  std::vector<std::string> segments = split_path(request.path);
  std::optional<Reply> reply;
  Handler handler;
  {
    std::lock_guard lock(mutex);
    // Oldest first; the first entry that fits is used up, and entries for other requests keep
    // their place.
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (method_matches(it->method, request.method) && match_pattern(it->segments, segments, nullptr)) {
        reply = std::move(it->reply);
        scripted.erase(it);
        break;
      }
    }
    if (!reply) {
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (method_matches(it->method, request.method) &&
            match_pattern(it->segments, segments, &request.path_params)) {
          // Copied, so that it can run after the lock is released: a handler may call signal() or
          // on(), which take the same mutex.
          handler = it->handler;
          break;
        }
      }
    }
    // The journal keeps the body up to journal_body_limit, while body_size tells its full length
    // and the handler gets all of it. The entry is made before the handler runs, so
    // wait_for_requests can return before the reply is sent.
    RecordedRequest recorded = request;
    recorded.body = body.substr(0, std::min(body.size(), options.journal_body_limit));
    journal.push_back(std::move(recorded));
  }
  changed.notify_all();
  request.body = std::move(body);

  if (!reply) {
    if (handler) {
      try {
        reply = handler(request);
      } catch (const std::exception& e) {
        reply = Reply::text(500, std::string("fake service handler threw: ") + e.what());
      } catch (...) {
        reply = Reply::text(500, "fake service handler threw");
      }
    } else {
      reply = Reply::text(404, "no route for " + request.method + " " + request.path);
    }
  }

  // Finding a plain connection's socket means a walk through the process's descriptors, so it is
  // left out for replies that neither wait nor touch the connection.
  bool needs_socket = reply->drop_connection || reply->reset_connection || reply->streamed() ||
                      reply->delay.count() > 0;
  send(*reply, in, out, needs_socket ? connection_socket(in) : -1);
}

void FakeService::Impl::send(const Reply& reply, const httplib::Request&, httplib::Response& out, int fd) {
  if (reply.delay.count() > 0) {
    if (wait(std::chrono::steady_clock::now() + reply.delay, "", fd) != Wait::ready) {
      // The wait was cut short by stop() or a departed client; shutting the socket keeps a default
      // response from going out in place of the reply.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  if (reply.drop_connection || reply.reset_connection) {
    if (fd >= 0) {
      if (reply.reset_connection) {
        reset_socket(fd);
      } else {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    out.status = 500;  // never reaches the client: its connection is gone
    return;
  }

  out.status = reply.status;
  for (const auto& [name, value] : reply.headers) out.headers.emplace(name, value);
  const std::string content_type = reply.content_type;

  if (reply.close_after_headers) {
    // Declares a body of one byte or more and then provides none of it, so the client gets the
    // headers and a length, and then the connection ends.
    std::size_t declared = std::max<std::size_t>(reply.body.size(), 1);
    out.set_content_provider(declared, content_type.empty() ? "application/octet-stream" : content_type,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }

  if (!reply.streamed()) {
    out.body = reply.body;
    if (!content_type.empty()) out.set_header("Content-Type", content_type);
    return;
  }

  struct StreamState {
    std::vector<Chunk> chunks;
    std::size_t next = 0;
    bool endless = false;
    bool abort = false;
  };
  // cpp-httplib calls the provider after send() has returned, once per piece. The shared state
  // keeps the position between those calls and holds its own copy of the chunks, as `reply` is
  // gone by then.
  auto state = std::make_shared<StreamState>();
  state->chunks = reply.chunks;
  state->endless = reply.endless;
  state->abort = reply.abort_after_chunks;

  // Writes the next piece; false ends the connection without a proper end
  // of body (stop, client gone, or a fault that asks for it).
  auto next_piece = [this, state, fd](httplib::DataSink& sink, bool& finished) -> bool {
    finished = false;
    while (state->next < state->chunks.size()) {
      const Chunk& chunk = state->chunks[state->next++];
      // The delay counts from the end of the previous piece, so delays add up: pieces with 10 and
      // 20 ms go out after about 10 and 30 ms.
      if (wait(std::chrono::steady_clock::now() + chunk.delay, chunk.after_signal, fd) != Wait::ready) return false;
      // An empty piece would end a chunked body early; it only marks a pause.
      if (chunk.data.empty()) continue;
      return sink.write(chunk.data.data(), chunk.data.size());
    }
    if (state->endless) {
      // Without an end time this returns on stop() or when the client goes away, and both end the
      // stream.
      wait(std::chrono::steady_clock::time_point::max(), "", fd);
      return false;
    }
    if (state->abort) return false;
    finished = true;
    return true;
  };

  const std::string stream_type = content_type.empty() ? "application/octet-stream" : content_type;
  if (reply.chunked_encoding) {
    out.set_chunked_content_provider(stream_type, [next_piece](std::size_t, httplib::DataSink& sink) {
      bool finished = false;
      if (!next_piece(sink, finished)) return false;
      // Writes the closing zero-length chunk, the proper end that a false return leaves out.
      if (finished) sink.done();
      return true;
    });
  } else {
    std::size_t total = 0;
    // Without chunked encoding the length goes out in the headers, so the pieces are added up
    // first: 3 and 4 bytes declare 7.
    for (const auto& chunk : reply.chunks) total += chunk.data.size();
    // A stream that never ends or is cut off declares one byte more than it
    // sends, so the client keeps waiting for the rest.
    if (reply.endless || reply.abort_after_chunks) total += 1;
    // With nothing to send there is nothing for a provider to do, so this goes out as an ordinary
    // empty response.
    if (total == 0) {
      out.body.clear();
      out.set_header("Content-Type", stream_type);
      return;
    }
    out.set_content_provider(total, stream_type,
                             [next_piece](std::size_t, std::size_t, httplib::DataSink& sink) {
                               bool finished = false;
                               if (!next_piece(sink, finished)) return false;
                               // The provider is asked until all declared bytes are out, so
                               // running out of pieces before that counts as a failure and ends
                               // the connection.
                               return !finished;
                             });
  }
}

// ---------------------------------------------------------------------------
// FakeService

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {}

// The server's threads use impl_, so they must have ended before it is destroyed.
FakeService::~FakeService() { stop(); }

// The new server is stored in impl_ only after it is bound, so an error before that leaves the
// service not running and start() can be called again.
std::expected<void, std::string> FakeService::start(Options options) {
  if (impl_->server) return std::unexpected("the fake service is already running");

  // A client that goes away mid-reply must not kill the test process when
  // the server writes to its socket (TLS writes do not pass MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (options.tls) {
    auto ca = TestCa::instance();
    if (!ca) return std::unexpected("test authority: " + ca.error());
    auto issued = (*ca)->issue(options.extra_dns_names);
    if (!issued) return std::unexpected("server certificate: " + issued.error());
    BIO* cert_bio = BIO_new_mem_buf(issued->cert_pem.data(), static_cast<int>(issued->cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(issued->key_pem.data(), static_cast<int>(issued->key_pem.size()));
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr && key != nullptr) server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's SSL context holds its own references to the certificate and key. These are
    // released whether or not it was created, and the free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!server || !server->is_valid()) return std::unexpected("cannot set up TLS for the fake service");
    impl_->ca_pem = (*ca)->pem();
    impl_->ca_file = (*ca)->file();
  } else {
    server = std::make_unique<httplib::Server>();
    impl_->ca_pem.clear();
    impl_->ca_file.clear();
  }

  // Streams that never end each hold a thread; leave plenty.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // High enough that a connection is not closed in the middle of a test for the number of its
  // requests.
  server->set_keep_alive_max_count(1'000'000);
  // Debian's build limits request bodies to a few kilobytes by default;
  // uploads in tests are far larger.
  server->set_payload_max_length(static_cast<std::size_t>(-1));
  // Small pieces of a stream go out at once instead of being held back and merged into one packet.
  server->set_tcp_nodelay(true);
  // Only SO_REUSEADDR: cpp-httplib's default also sets SO_REUSEPORT, which
  // would let two development services share a port without an error.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // The handlers keep this plain pointer; it stays valid because stop() joins the server thread
  // before impl_ goes away.
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& in, httplib::Response& out) { impl->handle(in, out, in.body); };
  // Bodies are read here rather than by cpp-httplib, which would refuse
  // form bodies over 8 KiB and would take multipart bodies apart instead of
  // keeping the bytes as sent.
  auto with_body = [impl](const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
    std::string body;
    auto& headers = const_cast<httplib::Request&>(in).headers;
    auto type = headers.find("Content-Type");
    std::string content_type = type != headers.end() ? type->second : "";
    bool multipart = content_type.rfind("multipart/form-data", 0) == 0;
    // The reader parses multipart bodies when the request says it is one;
    // for the raw bytes it is told otherwise while it reads.
    if (multipart) type->second = "application/octet-stream";
    bool ok = reader([&](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });
    // Put back before handle() runs, so that the journal and the handlers see the header as the
    // client sent it.
    if (multipart) type->second = content_type;
    // A body that did not arrive whole is answered with 400 and does not reach the journal.
    if (!ok) {
      out.status = 400;
      return;
    }
    impl->handle(in, out, std::move(body));
  };
  // cpp-httplib sends HEAD requests to the Get handlers too, with the method still "HEAD", so a
  // route has to name "HEAD" or "*" to match them.
  server->Get(".*", handler);
  server->Post(".*", with_body);
  server->Put(".*", with_body);
  server->Patch(".*", with_body);
  server->Delete(".*", with_body);
  server->Options(".*", handler);

  int port = -1;
  // Port 0 asks for any free port, while a fixed port fails when it is taken.
  if (options.port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (server->bind_to_port("127.0.0.1", options.port)) {
    port = options.port;
  }
  if (port <= 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }

  {
    std::lock_guard lock(impl_->mutex);
    // Clears what an earlier stop() left, since otherwise waits in delayed and streamed replies
    // would end at once after a restart. Routes and journal carry over.
    impl_->stopping = false;
  }
  // All of this must be in place before the thread starts, because handle() reads it from the
  // first request on.
  impl_->options = std::move(options);
  impl_->port = port;
  impl_->server = std::move(server);
  // The socket already listens (bind_to_any_port did it), so a client may
  // connect before this thread reaches accept(): no start-up race.
  auto listen_ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared with the thread, so the loop below also ends when listening fails and
  // is_running() would not turn true.
  impl_->thread = std::thread([s = impl_->server.get(), listen_ended] {
    s->listen_after_bind();
    *listen_ended = true;
  });
  // cpp-httplib's stop() does nothing until the accept loop has marked the
  // server running, so a stop() right after start() would leave the loop
  // blocked in accept(). Wait for the mark; it takes microseconds.
  while (!impl_->server->is_running() && !*listen_ended) std::this_thread::sleep_for(std::chrono::microseconds{200});
  if (*listen_ended) {
    impl_->thread.join();
    impl_->server.reset();
    return std::unexpected("the fake service stopped listening at once");
  }
  return {};
}

// Does nothing when the service is not running, so the destructor may follow an explicit stop().
void FakeService::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set before the join below: an endless stream holds its thread until it sees this flag, and
    // the join would wait for that thread.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  // Idle keep-alive connections would hold their threads until the
  // keep-alive time runs out; end them now.
  for (int fd : connection_sockets(impl_->port, -1)) ::shutdown(fd, SHUT_RDWR);
  // The listening call returns after its worker threads have finished, so no handler is left that
  // uses the server when it is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

bool FakeService::running() const { return impl_->server != nullptr; }
// 0 before the first start(); after stop() it keeps the last port, and so does base_url().
int FakeService::port() const { return impl_->port; }
bool FakeService::tls() const { return impl_->options.tls; }

std::string FakeService::base_url() const {
  return std::string(tls() ? "https://" : "http://") + host_and_port();
}

std::string FakeService::host_and_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::filesystem::path FakeService::ca_file() const { return impl_->ca_file; }
std::string FakeService::ca_pem() const { return impl_->ca_pem; }

// A route with the same method and pattern text is replaced, and the new one goes to the end,
// where handle() looks first. "/a/{x}" and "/a/{y}" are different texts, so both stay and the
// later one answers.
void FakeService::on(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  auto& routes = impl_->routes;
  std::erase_if(routes, [&](const Impl::Route& r) { return r.method == method && r.pattern == pattern; });
  auto segments = split_path(pattern);
  routes.push_back({std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

void FakeService::on(std::string method, std::string pattern, Reply reply) {
  // The handler returns a copy, so the same reply serves any number of requests.
  on(std::move(method), std::move(pattern), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Used once, for the first matching request. Replies that match the same request are used in the
// order they were added.
void FakeService::enqueue(std::string method, std::string path_or_pattern, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted.push_back({std::move(method), split_path(path_or_pattern), std::move(reply)});
}

// Above zero at the end of a test when a request that it prepared for has not come.
std::size_t FakeService::scripted_left() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scripted.size();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> found;
  for (const auto& r : impl_->journal) {
    // Plain comparison, unlike on(): "*" and "{name}" mean nothing special here.
    if (r.method == method && r.path == path) found.push_back(r);
  }
  return found;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal.size();
}

// `n` is a total since the first start or the last clear(), not a number of new requests: with 2
// already recorded, waiting for 3 waits for one more.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->journal.size() >= n; });
}

bool FakeService::wait_for_requests(std::string_view method, std::string_view path, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts again at each wake-up, with the mutex held, so the journal cannot change during the
  // count.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->journal.begin(), impl_->journal.end(), [&](const auto& r) {
             return r.method == method && r.path == path;
           })) >= n;
  });
}

// Routes stay, so a test can go on with the same service. Signals are lowered, and later streams
// need them raised again.
void FakeService::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
  impl_->scripted.clear();
  impl_->signals.clear();
}

// The name stays raised until clear(), so a stream that reaches its wait afterwards goes on at
// once: the order of signal and wait does not matter.
void FakeService::signal(const std::string& name) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->signals.insert(name);
  }
  impl_->changed.notify_all();
}

}  // namespace tallowmere::test
