/*
 * Talks to the assistant host about one browser hand-off: ends it, polls its state, passes input
 * on and fetches screen frames. Each call first gets a HandoffContext (valid id, host, access
 * token) and then makes one request through send_to_host, which bounds both time and body size.
 * host_call adds the shared reading of statuses, where 404 and 502 mean the hand-off is gone and
 * give an empty result instead of an error. next_frame reads statuses itself, since it also has to
 * tell 204 apart, and builds its JSON text by hand around the image.
 */
#include "handoff/handoff.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "backend/auth.h"
#include "backend/http_in_transfer.h"
#include "util/crypto.h"
#include "util/deadline.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::handoff {
namespace {

using backend::HttpRequest;
using backend::Method;
using backend::TransportError;
using json::Json;
using json::OrderedJson;

constexpr std::string_view k_log_target = "browser_handoff";

// Only Kind::Status carries an HTTP status; the helpers here leave it 0.
HandoffError error_of(HandoffError::Kind kind) { return HandoffError{kind, 0, {}}; }
HandoffError network(std::string message) { return HandoffError{HandoffError::Kind::Network, 0, std::move(message)}; }
HandoffError bad_response(std::string message) {
  return HandoffError{HandoffError::Kind::BadResponse, 0, std::move(message)};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }
// Both statuses count as the end of the hand-off, not as a failure, so callers can stop without
// showing an error.
bool is_gone(std::uint16_t status) { return status == 404 || status == 502; }

// One reply of the assistant host: its status and headers, and the body
// bytes as they came (only of a 2xx; another status's body is never read).
struct HostReply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match in any letter case and the first match wins. The view points into this reply's
  // headers and must not outlive it.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
  }
};

// Sends one request to the hand-off's path on the assistant host, once,
// within the time limit on the client's clock. The body of a 2xx is taken
// as raw bytes (a frame is an image, not text) up to `max_body`; without a
// `max_body` it is not read at all.
std::expected<HostReply, HandoffError> send_to_host(BackendClient& client, const HandoffContext& context,
                                                    Method method, std::string_view handoff_id,
                                                    std::string_view suffix, const Json* body,
                                                    std::optional<std::size_t> max_body) {
  // The id goes into the path unescaped. That works because handoff_context has admitted only
  // letters, digits, "_" and "-"; the suffix must bring its own slash and query.
  const std::string url = fmt::format("https://{}/v1/browser-handoff/{}{}", context.host, handoff_id, suffix);
  HttpRequest request = backend::bearer_auth(backend::http_request(method, url), context.access_token);
  if (body != nullptr) request = backend::json_body(std::move(request), *body);
  // Sent once: libcurl would send a request again by itself on a reused
  // connection that closed before any reply, and typed input must not
  // reach the page twice.
  if (method != Method::Get) request.fresh_connection = true;

  HostReply reply;
  bool too_large = false;
  backend::StreamHandler handler;
  // Status and headers are kept for every reply, but the body is asked for only when the caller
  // set a limit and the status is 2xx. The chunk handler depends on this, as it reads the limit
  // without testing that there is one.
  handler.on_head = [&](std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers) {
    reply.status = status;
    reply.headers = headers;
    return max_body && is_success(status);
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Tested before appending, so the buffer never grows past the limit. With a limit of 100 and
    // 90 bytes held, a chunk of 10 is taken and one of 11 ends the transfer.
    if (reply.body.size() + chunk.size() > *max_body) {
      too_large = true;
      return false;
    }
    if (reply.body.empty()) {
      // One allocation of the declared size instead of a doubling series.
      if (auto length = reply.header("content-length")) {
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        // The declared length is only a hint. It is used when the whole value is a number within
        // the limit, so a huge claim reserves nothing, and the size test above still counts the
        // real bytes.
        if (ec == std::errc() && end == length->data() + length->size() && n <= *max_body) reply.body.reserve(n);
      }
    }
    reply.body.append(chunk);
    return true;
  };

  Deadline deadline(*client.clock, k_request_time_limit);
  // Both only append to `reply`: the body goes from the transfer straight
  // into its one buffer.
  auto ended = backend::stream_in_transfer(*client.http, request, handler, deadline.flag());
  if (!ended) return std::unexpected(network(ended.error().to_string()));
  // Running out of time is reported as a Network error with a timeout text, so callers handle it
  // like any other failed connection.
  if (*ended == backend::StreamEnd::Cancelled) {
    TransportError timeout;
    timeout.kind = TransportError::Kind::Timeout;
    timeout.url = url;
    return std::unexpected(network(timeout.to_string()));
  }
  // The handler can only stop the transfer; the flag it leaves behind turns that into an error
  // here, so a cut-off body is not returned as a full reply.
  if (too_large) return std::unexpected(bad_response(fmt::format("reply larger than {} bytes", *max_body)));
  return reply;
}

// The common steps: context, request, and the status classes. A gone
// hand-off answers nothing; a 2xx answers its reply.
std::expected<std::optional<HostReply>, HandoffError> host_call(BackendClient& client, std::string_view handoff_id,
                                                                Method method, std::string_view suffix,
                                                                const Json* body,
                                                                std::optional<std::size_t> max_body) {
  auto context = handoff_context(client, handoff_id);
  if (!context) return std::unexpected(std::move(context.error()));
  auto reply = send_to_host(client, *context, method, handoff_id, suffix, body, max_body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An empty optional means gone, which differs from an error and from a 2xx reply with an empty
  // body. Gone is tested first because 404 and 502 would otherwise fall into the status error
  // below.
  if (is_gone(reply->status)) return std::optional<HostReply>();
  if (!is_success(reply->status)) return std::unexpected(HandoffError{HandoffError::Kind::Status, reply->status, {}});
  return std::optional<HostReply>(std::move(*reply));
}

// Keeps the host's key order, as the parsed value is handed on to the caller. A body that is not
// strict JSON, an empty one included, becomes BadResponse.
std::expected<OrderedJson, HandoffError> json_reply(const HostReply& reply) {
  auto parsed = json::parse_strict_ordered(reply.body);
  if (!parsed) return std::unexpected(bad_response(std::move(parsed.error())));
  return std::move(*parsed);
}

// The cast matters: std::isxdigit is undefined for a negative value, which a plain char above 127
// can have.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a digit that is_hex accepted. Setting bit 0x20 turns upper case into lower, so 'F' and
// 'f' both give 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Reads a header as an unsigned number, or none when it is missing or malformed. " +42 " gives 42;
// "-1", "4.5", "++4" and an empty value give none.
template <class T>
std::optional<T> unsigned_header(std::optional<std::string_view> value) {
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  std::string_view text = trim_white_space(*value);
  // std::from_chars takes no plus sign, so one is removed first. The digit test that follows
  // rejects a second one.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Overflow gives none instead of a wrapped number: "4294967296" does not fit 32 bits, so a frame
  // dimension with that value falls back to its default.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

bool is_browser_handoff_kind(std::string_view kind) {
  return kind == "browser_handoff" || kind == "browser_handoff_proposal";
}

bool is_browser_approval_kind(std::string_view kind) {
  return kind == "browser_approval" || kind == "browser_approval_proposal";
}

// Besides catching damaged cards, this keeps characters such as "/", "?" and "%" out of the
// request path, where the id is inserted as it stands.
bool is_valid_handoff_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string handoff_error_text(const HandoffError& error) {
  switch (error.kind) {
    case HandoffError::Kind::Malformed: return "This hand-off card is malformed.";
    case HandoffError::Kind::NotSignedIn: return "Sign in again to continue.";
    case HandoffError::Kind::NotConnected: return "Your assistant isn't connected yet.";
    case HandoffError::Kind::Status: return fmt::format("Hand-off request failed (http {}).", error.status);
    case HandoffError::Kind::Network: return fmt::format("Couldn't reach Kelu: {}", error.message);
    case HandoffError::Kind::BadResponse: return fmt::format("Bad hand-off response: {}", error.message);
  }
  // Reached only if kind holds a value outside the cases above.
  return "Hand-off request failed.";
}

// The checks run from cheap to costly: the id needs no lookup, and tokens are refreshed only once
// a host is known. The order also decides which error shows when several apply, so a user with
// neither host nor token is told about the connection.
std::expected<HandoffContext, HandoffError> handoff_context(BackendClient& client, std::string_view handoff_id) {
  if (!is_valid_handoff_id(handoff_id)) return std::unexpected(error_of(HandoffError::Kind::Malformed));
  auto host = client.connection_host();
  if (!host || host->empty()) return std::unexpected(error_of(HandoffError::Kind::NotConnected));
  (void)backend::ensure_fresh_tokens(client);
  // Read after the refresh so that a renewed token is picked up. The refresh result is ignored: a
  // stored token is still tried, and only having none counts as signed out.
  auto token = backend::read_secret(*client.store, backend::StoredTokens::access_token);
  if (!token) return std::unexpected(error_of(HandoffError::Kind::NotSignedIn));
  return HandoffContext{std::move(*host), std::move(*token)};
}

// True when the host accepted the end, false when the hand-off was already gone. The reply body is
// not read.
std::expected<bool, HandoffError> handoff_request(BackendClient& client, std::string_view handoff_id) {
  auto reply = host_call(client, handoff_id, Method::Post, "/end", nullptr, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->has_value();
}

// Answers null for a gone hand-off, otherwise an object with exactly "pending" and "kind",
// whatever else the host sent. A reply that is valid JSON but not an object counts as not pending.
std::expected<OrderedJson, HandoffError> check_handoff(BackendClient& client, std::string_view handoff_id) {
  auto reply = host_call(client, handoff_id, Method::Get, "/check", nullptr, k_max_json_reply_bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->has_value()) return OrderedJson(nullptr);
  auto value = json_reply(**reply);
  if (!value) return std::unexpected(std::move(value.error()));
  OrderedJson out = OrderedJson::object();
  bool pending = false;
  OrderedJson kind = nullptr;
  if (value->is_object()) {
    auto p = value->find("pending");
    // Only a real boolean true counts; a number 1 or the string "true" leaves it false. The kind
    // is looked at only when something is pending and stays null otherwise.
    pending = p != value->end() && p->is_boolean() && p->get<bool>();
    if (pending) {
      if (auto k = value->find("kind"); k != value->end() && k->is_string()) {
        // Cut by characters, not bytes, so a multi-byte character is not split at the limit.
        kind = std::string(truncate_utf8_chars(k->get_ref<const std::string&>(), 32));
      }
    }
  }
  out["pending"] = pending;
  out["kind"] = std::move(kind);
  return out;
}

// Passes the host's JSON on unchanged; null stands for a gone hand-off.
std::expected<OrderedJson, HandoffError> handoff_status(BackendClient& client, std::string_view handoff_id) {
  auto reply = host_call(client, handoff_id, Method::Get, "", nullptr, k_max_json_reply_bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->has_value()) return OrderedJson(nullptr);
  return json_reply(**reply);
}

std::expected<OrderedJson, HandoffError> send_handoff_input(BackendClient& client, std::string_view handoff_id,
                                                            const Json& events) {
  Json body = Json::object();
  // A reference into body, so the events pushed below land in the request itself. If the argument
  // is not an array, an empty batch is still sent.
  Json& batch = body["events"] = Json::array();
  if (events.is_array()) {
    // Events past the limit are dropped, not sent in a further request; the ones kept are the
    // first, in their order.
    const std::size_t n = std::min(events.size(), k_max_input_events);
    for (std::size_t i = 0; i < n; ++i) batch.push_back(events[i]);
  }
  auto reply = host_call(client, handoff_id, Method::Post, "/input", &body, k_max_json_reply_bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->has_value()) return OrderedJson(nullptr);
  return json_reply(**reply);
}

// Returns JSON text in one of three forms: null when there is no new frame, {"ended":true} when
// the hand-off is gone, or an object with the image and its details.
std::expected<std::string, HandoffError> next_frame(BackendClient& client, std::string_view handoff_id,
                                                    std::uint64_t since) {
  auto context = handoff_context(client, handoff_id);
  if (!context) return std::unexpected(std::move(context.error()));
  auto reply = send_to_host(client, *context, Method::Get, handoff_id, fmt::format("/frame?since={}&wait=3000", since),
                            nullptr, k_max_frame_bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Must come before the success test: 204 is itself a 2xx and would otherwise produce a frame
  // with an empty image.
  if (reply->status == 204) return std::string("null");
  if (is_gone(reply->status)) {
    log::info(k_log_target, "frame: terminal", {{"status", reply->status}});
    return std::string(R"({"ended":true})");
  }
  if (!is_success(reply->status)) return std::unexpected(HandoffError{HandoffError::Kind::Status, reply->status, {}});

  // A header holding control or non-ASCII bytes is treated as missing, so one bad header costs its
  // own field and not the frame.
  auto present = [&](std::string_view name) -> std::optional<std::string_view> {
    auto value = reply->header(name);
    if (value && !is_visible_header_value(*value)) return std::nullopt;
    return value;
  };
  const auto url = present("x-handoff-url");
  // The page address is the one member that may need escaping: the JSON
  // writer's own text for it.
  const std::string url_text = json::dump(OrderedJson(url ? decode_frame_url(*url) : std::string()));
  // Begins with the quote that closes the b64 string opened in head. The doubled brace at the end
  // is the format string's way of writing one closing brace.
  const std::string tail = fmt::format(R"(","seq":{},"url":{},"width":{},"height":{}}})",
                                       frame_seq(present("x-handoff-seq")), url_text,
                                       frame_dimension(present("x-handoff-width"), 1366),
                                       frame_dimension(present("x-handoff-height"), 768));
  constexpr std::string_view head = R"({"b64":")";
  std::string text;
  // The full size is known before anything is written, so the text is allocated once and the image
  // is encoded straight into it, without a separate base64 string.
  text.reserve(head.size() + base64_encoded_size(reply->body.size()) + tail.size());
  text += head;
  append_base64(text, reply->body);
  text += tail;
  return text;
}

// Accepts tab and the characters from space to tilde. An empty value passes, so callers that need
// content test for it themselves.
bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// A missing or unreadable sequence number becomes 0 instead of failing the frame.
std::uint64_t frame_seq(std::optional<std::string_view> value) {
  return unsigned_header<std::uint64_t>(value).value_or(0);
}

std::uint32_t frame_dimension(std::optional<std::string_view> value, std::uint32_t fallback) {
  return unsigned_header<std::uint32_t>(value).value_or(fallback);
}

// Undoes percent escapes: "a%20b" becomes "a b", and "%2F" gives 2 * 16 + 15 = 47, a slash. A "+"
// stays as it is.
std::string decode_frame_url(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // An escape needs two hex digits after the sign, and the bound admits one that ends the text:
    // for "%41", 0 + 2 < 3 holds. "100%" or "%zz" is copied unchanged.
    if (value[i] == '%' && i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(value[i]);
    }
  }
  // Checked only after all bytes are joined, because one character can span several escapes:
  // "%C3%A9" is a single letter. The result goes into JSON text, which has to be valid UTF-8.
  return utf8_lossy(bytes);
}

}  // namespace tallowmere::handoff
