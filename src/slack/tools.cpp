/*
 * Calls the service's Slack tools and turns their JSON replies into typed values. A call builds
 * the address, fetches the access token, posts once and hands the body of a successful reply to
 * the parser of that tool. The parsers are put together from small key readers that return false
 * and fill an error text at the first fault, so a reply is either read whole or refused. No state
 * is kept between calls.
 */
#include "slack/tools.h"

#include <fmt/format.h>

#include "backend/auth.h"
#include "backend/call.h"

namespace tallowmere::slack {

namespace {

using json::Json;

// A key that may be left out (the value keeps its default) but is never
// null.
template <class T>
bool read_defaulted(const Json& object, std::string_view key, T& out, std::string& error) {
  // The value in out is replaced only after a successful conversion, so a key left out keeps what
  // the struct was initialised with, such as false for has_more.
  auto it = object.find(key);
  if (it == object.end()) return true;
  auto value = json::convert<T>(*it);
  if (!value) {
    error = fmt::format("{} at `{}`", value.error(), key);
    return false;
  }
  out = std::move(*value);
  return true;
}

// A key that may be left out or null.
template <class T>
bool read_nullable(const Json& object, std::string_view key, std::optional<T>& out, std::string& error) {
  auto it = object.find(key);
  // Null is caught before the conversion and treated like a missing key, which is the one
  // difference from read_defaulted.
  if (it == object.end() || it->is_null()) return true;
  auto value = json::convert<T>(*it);
  if (!value) {
    error = fmt::format("{} at `{}`", value.error(), key);
    return false;
  }
  out = std::move(*value);
  return true;
}

// Runs the same type check as read_nullable and throws the value away, so a key the mirror does
// not use can still fail the reply. T appears in no parameter and has to be named at the call.
template <class T>
bool check_nullable(const Json& object, std::string_view key, std::string& error) {
  std::optional<T> ignored;
  return read_nullable(object, key, ignored, error);
}

std::expected<SlackThreadMessage, std::string> thread_message_from(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a message is an object"));
  SlackThreadMessage message;
  std::string error;
  // The chain stops at the first reader that fails, so error describes exactly one key.
  if (!read_defaulted(value, "ts", message.ts, error) || !check_nullable<std::string>(value, "user", error) ||
      !read_nullable(value, "text", message.text, error) || !check_nullable<std::string>(value, "thread_ts", error) ||
      !check_nullable<std::uint32_t>(value, "reply_count", error)) {
    return std::unexpected(error);
  }
  return message;
}

std::expected<SlackSearchHit, std::string> search_hit_from(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a hit is an object"));
  SlackSearchHit hit;
  std::string error;
  if (!read_nullable(value, "channel_id", hit.channel_id, error) || !read_nullable(value, "ts", hit.ts, error) ||
      !read_nullable(value, "text", hit.text, error) || !check_nullable<std::string>(value, "thread_ts", error) ||
      !check_nullable<std::string>(value, "user", error) || !check_nullable<std::string>(value, "username", error) ||
      !check_nullable<std::string>(value, "permalink", error) || !check_nullable<bool>(value, "last_from_me", error)) {
    return std::unexpected(error);
  }
  return hit;
}

// The list under `key`: left out means empty, null is a fault.
template <class T, class From>
bool read_list(const Json& object, std::string_view key, std::vector<T>& out, std::string& error, From from) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  // Null is not an array and ends up here too, unlike a missing key, which has already returned
  // true.
  if (!it->is_array()) {
    error = fmt::format("invalid type: expected array, found {} at `{}`", json::type_name(*it), key);
    return false;
  }
  out.reserve(it->size());
  for (const auto& element : *it) {
    auto item = from(element);
    // One bad element fails the whole list. The texts nest from the inside out: a fault "X at
    // `ts`" in a message becomes "X at `ts` in `messages`". Elements read before it stay in out,
    // but the parsers return the error and drop the half-filled reply.
    if (!item) {
      error = fmt::format("{} in `{}`", item.error(), key);
      return false;
    }
    out.push_back(std::move(*item));
  }
  return true;
}

// Joins the two kinds of failure into one error type: an error of the call passes through
// unchanged and the parser is not run, while a parser's text is converted by backend::decoded. T
// ties the parser to the return type, so a mismatched pair does not compile.
template <class T>
std::expected<T, backend::BackendError> decoded_reply(std::expected<std::string, backend::BackendError> body,
                                                      std::expected<T, std::string> (*parse)(std::string_view)) {
  if (!body) return std::unexpected(std::move(body.error()));
  return backend::decoded(parse(*body));
}

}  // namespace

std::expected<SlackThreadResponse, std::string> parse_slack_thread_response(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  SlackThreadResponse reply;
  std::string error;
  // Keys that are not named here are ignored, so the service may add new ones without failing the
  // reply.
  if (!read_list(*value, "messages", reply.messages, error, thread_message_from) ||
      !read_defaulted(*value, "has_more", reply.has_more, error) || !read_defaulted(*value, "source", reply.source, error)) {
    return std::unexpected(error);
  }
  return reply;
}

std::expected<SlackSearchResponse, std::string> parse_slack_search_response(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  SlackSearchResponse reply;
  std::string error;
  if (!read_list(*value, "hits", reply.hits, error, search_hit_from) ||
      !read_defaulted(*value, "source", reply.source, error)) {
    return std::unexpected(error);
  }
  return reply;
}

std::expected<std::string, backend::BackendError> tool_url(std::string_view base, std::string_view tool) {
  return backend::join_service_url(base, fmt::format("/v1/tools/{}", tool));
}

std::expected<std::string, backend::BackendError> call_slack_tool(backend::BackendClient& client,
                                                                  std::string_view tool, const json::Json& body) {
  // The address is settled before the token is asked for, so a missing configuration is reported
  // as such even when nobody is signed in.
  auto url = tool_url(client.config.contacts_api_base, tool);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, backend::StoredTokens::access_token);
  if (!token) return std::unexpected(std::move(token.error()));
  // The count of 1 means a single attempt. The lambda borrows url, token and body by reference,
  // which holds because send_attempts gives back its result before this function returns.
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->body);
}

std::expected<SlackThreadResponse, backend::BackendError> slack_get_thread(backend::BackendClient& client,
                                                                           const json::Json& body) {
  return decoded_reply(call_slack_tool(client, "slack_get_thread", body), &parse_slack_thread_response);
}

std::expected<SlackSearchResponse, backend::BackendError> slack_search(backend::BackendClient& client,
                                                                       const json::Json& body) {
  return decoded_reply(call_slack_tool(client, "slack_search", body), &parse_slack_search_response);
}

}  // namespace tallowmere::slack
