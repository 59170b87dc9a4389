// The server-sent-event reader of the chat stream and the reply state it
// feeds. The host's bytes arrive in arbitrary pieces; lines end only at a
// line feed, events at an empty line, the reply at "[DONE]" (or when the
// body ends). Every piece of the reply becomes one chunk:
//   {"kind":"delta","messageId":…,"text":…}
//   {"kind":"waking","messageId":…}
//   {"kind":"toolUse"|"toolResult","messageId":…,"payload":…}
//   {"kind":"error","messageId":…,"message":…}
//   {"kind":"done","messageId":…,"finalBody":…,"inputTokens":…,"outputTokens":…}
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tallowmere::chat {

// A line or an event larger than this cannot be a reply piece of ours; it
// is dropped whole instead of growing memory without bound.
inline constexpr std::size_t k_max_sse_line_bytes = 8u << 20;

struct SseParser {
  std::string line;  // bytes of the current line, before its line feed
  std::string data;  // data of the event being collected
  std::optional<std::string> event;
  bool line_overflowed = false;  // the current line passed the limit: dropped
  bool data_overflowed = false;  // the current event passed the limit: dropped
};

using ChunkSink = std::function<void(const json::OrderedJson& chunk)>;

struct StreamAccumulator {
  std::string message_id;
  ChunkSink emit;
  std::string final_body;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool done = false;
};

// Chunk builders (keys in the order the UI reads them).
json::OrderedJson delta_chunk(std::string_view message_id, std::string_view text);
json::OrderedJson waking_chunk(std::string_view message_id);
json::OrderedJson tool_chunk(std::string_view kind, std::string_view message_id, json::OrderedJson payload);
json::OrderedJson error_chunk(std::string_view message_id, std::string_view message);
json::OrderedJson done_chunk(std::string_view message_id, std::string_view final_body, std::uint64_t input_tokens,
                             std::uint64_t output_tokens);

// One line without its line feed.
void feed_sse_line(SseParser& parser, std::string_view line, StreamAccumulator& acc);
void dispatch_sse_event(SseParser& parser, StreamAccumulator& acc);
void emit_stream_done(StreamAccumulator& acc);
// The unterminated line as text (invalid UTF-8 replaced); none when empty.
std::optional<std::string> take_partial_line(SseParser& parser);

// Feeds a piece of the body. Returns true once "done" has been emitted: the
// rest of the piece and of the body must be ignored.
bool feed_sse_bytes(SseParser& parser, std::string_view bytes, StreamAccumulator& acc);
// The body ended (or reading stopped after "done"): the unterminated line
// and the event being collected are dispatched, and "done" is emitted if it
// was not yet. Returns true when "done" had to be made up here because the
// host never sent it.
bool finish_sse_stream(SseParser& parser, StreamAccumulator& acc);

}  // namespace tallowmere::chat
