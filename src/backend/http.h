// The one pooled HTTP client of the program, over libcurl.
//
// All requests share one connection pool, DNS cache and TLS session cache,
// so the connections (and their handshakes) to each service host are reused
// across calls and threads. The only time limit is the connect timeout,
// unless a request sets one of its own; the reading of a reply is otherwise
// not limited.
//
// A call made from a task of the runtime runs on its worker's reactor
// (util/reactor.h) while the task waits parked (util/fiber.h), so it holds
// no thread while the service takes its time; a call from any other thread
// blocks that thread as a plain call would.
//
// Redirects are followed, but never from https to http, and a request that
// carries a credential (a header marked sensitive) or a body only within its
// own host and port (or from http to https on the same host): a token, a
// code or a message never goes anywhere its sender did not name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::backend {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

// An error of the HTTP client. Its display is one line: what went wrong and
// the request URL when known. The underlying causes are kept apart so that
// the display (which reaches users) stays short.
struct TransportError {
  enum class Kind : std::uint8_t {
    Builder,   // the request could not be built (bad URL, bad header value, body)
    Connect,   // no connection: DNS, TCP connect, TLS handshake or certificate
    Timeout,   // a time limit of the client ran out
    Request,   // the connection failed while sending or before a reply arrived
    Body,      // the reply's body could not be read to the end
    Redirect,  // a redirect could not be followed
  };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  std::vector<std::string> causes;  // innermost detail last; not displayed
  int curl_code = 0;                // CURLcode, 0 when the error is ours
  // A Connect error because the server's certificate was refused (an
  // unknown authority, a name mismatch, an expired certificate).
  bool certificate = false;

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_connect() const { return kind == Kind::Connect; }
  // "error sending request for url (https://host/path)".
  std::string to_string() const;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in diagnostics
};

// A request under construction. A building error is carried along and
// reported when the request is sent, so builders can be chained freely.
// A reply that is not a success keeps at most this much of its body (an
// error text); a longer one ends the reading with a Body error.
inline constexpr std::size_t k_max_error_body = std::size_t{1} << 20;

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::optional<TransportError> build_error;
  // send(): the most bytes of a success's body to read; a longer body ends
  // the reading with a Body error that names the limit. None: no limit.
  std::optional<std::size_t> max_body;
  // Open a new connection for this request. libcurl sends a request again
  // by itself when a reused connection closes before any reply, so a request
  // that must never reach the service twice (an approved effect) goes on a
  // connection of its own.
  bool fresh_connection = false;
  // A limit on the whole exchange, for a request whose reply must
  // not be awaited forever. It ends the request as a Timeout error when no
  // reply has come; a body still arriving is cut off (a Body error in the
  // reply). None: only the connect timeout applies.
  std::optional<std::chrono::milliseconds> timeout;

  bool has_header(std::string_view name) const;  // case-insensitive
  HttpRequest& header(std::string name, std::string value, bool sensitive = false);
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, last response only
  // The whole body as text (decoded by the charset of the content type,
  // UTF-8 by default, invalid sequences replaced), or the error that ended
  // the reading of it.
  std::expected<std::string, TransportError> body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
};

struct HttpSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // Trusted besides the system store; only tests and the development
  // service set it.
  std::optional<std::filesystem::path> extra_ca_file;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" mappings: requests for HOST:PORT
  // go to the other address (TLS still checks HOST). Only tests set them,
  // to reach outside hosts' stand-ins on 127.0.0.1.
  std::vector<std::string> connect_to;
};

// Receives a streamed reply. on_head is called once with the final status
// and headers as soon as they are in; on_chunk with every piece of the body
// as it arrives. Either returns false to stop the transfer.
struct StreamHandler {
  std::function<bool(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

enum class StreamEnd : std::uint8_t { Complete, Stopped, Cancelled };

class HttpClient {
 public:
  // Safe for concurrent use from any thread.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Fails only when no reply
  // arrived; a reply whose body broke off still returns with the error in
  // its body.
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  // Sends the request and hands the body over piece by piece. No time limit
  // besides the connect timeout; `cancel` (checked at least once a second,
  // also while nothing arrives) ends the transfer with StreamEnd::Cancelled.
  std::expected<StreamEnd, TransportError> stream(const HttpRequest& request, const StreamHandler& handler,
                                                  const std::atomic<bool>* cancel = nullptr) const;

  const HttpSettings& settings() const;

 // The libcurl state; opaque outside http.cpp.
  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes a reply body by the charset named in its content type (UTF-8 when
// none is named or the charset is unknown); invalid sequences become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace tallowmere::backend
