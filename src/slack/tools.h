// The service's Slack tools on the contacts base ("/v1/tools/{tool}"): the
// thread page of a sent message and the search for unreplied direct
// messages. Each call is sent once: the poller's next cycle is the retry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::slack {

inline constexpr std::string_view k_live_source = "live";

// One message of a thread page. "user", "thread_ts" and "reply_count" are
// checked for their types and not used.
struct SlackThreadMessage {
  std::string ts;                   // "" when absent
  std::optional<std::string> text;  // absent or null: none
};

// The reply of "slack_get_thread".
struct SlackThreadResponse {
  std::vector<SlackThreadMessage> messages;
  bool has_more = false;
  std::string source;  // only "live" is a live answer
};

// One unreplied message found by "slack_search"; every key may be absent
// or null. The keys the mirror does not use are checked for their types.
struct SlackSearchHit {
  std::optional<std::string> channel_id;
  std::optional<std::string> ts;
  std::optional<std::string> text;
};

struct SlackSearchResponse {
  std::vector<SlackSearchHit> hits;
  std::string source;
};

// Strict readers: a repeated key, a value of the wrong type, or null where
// the reply may only leave a key out fails the whole reply.
std::expected<SlackThreadResponse, std::string> parse_slack_thread_response(std::string_view body);
std::expected<SlackSearchResponse, std::string> parse_slack_search_response(std::string_view body);

// "{base}/v1/tools/{tool}", the base trimmed of white space (a trailing "/"
// stays); NotConfigured for an empty base or one holding "REPLACE_".
std::expected<std::string, backend::BackendError> tool_url(std::string_view base, std::string_view tool);

// One POST of `body` to the tool with the access token: NotConfigured or
// NotSignedIn before anything is sent, Transport, Http (any status outside
// 2xx, with the reply's text), or the 2xx body.
std::expected<std::string, backend::BackendError> call_slack_tool(backend::BackendClient& client,
                                                                  std::string_view tool, const json::Json& body);

// call_slack_tool with the reply read (a reader's fault is Decode).
std::expected<SlackThreadResponse, backend::BackendError> slack_get_thread(backend::BackendClient& client,
                                                                           const json::Json& body);
std::expected<SlackSearchResponse, backend::BackendError> slack_search(backend::BackendClient& client,
                                                                       const json::Json& body);

}  // namespace tallowmere::slack
