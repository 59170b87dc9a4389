// Browser hand-offs: the assistant's own browser in the cloud, handed to the
// user, who watches its frames and drives it until the hand-off ends. The
// hand-off lives on the user's assistant host; every operation here is one
// HTTPS request to "/v1/browser-handoff/{id}…" there, with the access token,
// a time limit of 15 s for the whole request, sent once. Nothing is kept
// between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::handoff {

using backend::BackendClient;

inline constexpr std::chrono::seconds k_request_time_limit{15};
// Frames are whole screenshots (a few hundred KB as JPEG); a body past this
// is not a frame, and holding it (and its base64) would only hurt.
inline constexpr std::size_t k_max_frame_bytes = std::size_t{16} << 20;
// The JSON replies (check, status, input) are small records.
inline constexpr std::size_t k_max_json_reply_bytes = std::size_t{1} << 20;
// The most input events one call forwards.
inline constexpr std::size_t k_max_input_events = 50;

// "browser_handoff" and "browser_handoff_proposal"; "browser_approval" and
// "browser_approval_proposal". Exact, case-sensitive.
bool is_browser_handoff_kind(std::string_view kind);
bool is_browser_approval_kind(std::string_view kind);

// 16 to 64 bytes, each an ASCII letter, a digit, '_' or '-': the id goes
// into the request path as it is, so nothing else may pass.
bool is_valid_handoff_id(std::string_view id);

struct HandoffError {
  enum class Kind : std::uint8_t { Malformed, NotSignedIn, NotConnected, Status, Network, BadResponse };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Status
  std::string message;       // Network, BadResponse
};
// The one text the user sees for a failure.
std::string handoff_error_text(const HandoffError& error);

struct HandoffContext {
  std::string host;  // as bound, without scheme
  std::string access_token;
};
// The id check, the bound assistant host, then the access token (after a
// token refresh whose outcome is ignored). Nothing is sent.
std::expected<HandoffContext, HandoffError> handoff_context(BackendClient& client, std::string_view handoff_id);

// POST "/end": true when the host ended the hand-off, false when it no
// longer knew it (404 or 502). The reply body is never read.
std::expected<bool, HandoffError> handoff_request(BackendClient& client, std::string_view handoff_id);

// The viewer's requests. "Gone" (404 or 502) is a value, not a failure.
// GET "/check": {"pending", "kind"}, or null when gone.
std::expected<json::OrderedJson, HandoffError> check_handoff(BackendClient& client, std::string_view handoff_id);
// GET with no suffix: the host's JSON unchanged, or null when gone.
std::expected<json::OrderedJson, HandoffError> handoff_status(BackendClient& client, std::string_view handoff_id);
// POST "/input" with the first k_max_input_events of `events`: the host's
// JSON unchanged, or null when gone.
std::expected<json::OrderedJson, HandoffError> send_handoff_input(BackendClient& client, std::string_view handoff_id,
                                                                  const json::Json& events);
// GET "/frame?since={}&wait=3000": the reply as JSON text, ready for the
// UI: {"b64", "seq", "url", "width", "height"}, null when no newer frame
// came, {"ended":true} when gone. The text is written here rather than by
// the JSON writer from a value: a frame's megabyte of base64 needs no
// escaping, and the writer would check it byte by byte and copy it as its
// output grows. The bytes are those the JSON library writes for the value.
std::expected<std::string, HandoffError> next_frame(BackendClient& client, std::string_view handoff_id,
                                                    std::uint64_t since);

// The frame headers, read leniently: a value that is not plain visible
// ASCII (and tabs) counts as absent, and a value that is not a number gives
// the default.
bool is_visible_header_value(std::string_view value);
// Trimmed, an optional leading "+", then decimal digits within 64 bits; 0
// otherwise.
std::uint64_t frame_seq(std::optional<std::string_view> value);
// The same within 32 bits, with the default for anything else.
std::uint32_t frame_dimension(std::optional<std::string_view> value, std::uint32_t fallback);
// "%XX" escapes decoded (a "%" not followed by two hex digits stays), "+"
// kept, invalid UTF-8 replaced by U+FFFD.
std::string decode_frame_url(std::string_view value);

}  // namespace tallowmere::handoff
