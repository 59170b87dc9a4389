/*
 * Turns the bytes of a server-sent event stream into JSON chunks for the UI. feed_sse_bytes cuts
 * the input into lines, feed_sse_line gathers an event's name and data, and a blank line makes
 * dispatch_sse_event emit the matching chunk. The parser holds unfinished lines and events between
 * calls, and the accumulator holds the body, token counts and done flag, so one pair belongs to
 * one stream. Feed the bytes in order, then call finish_sse_stream. An error chunk does not end
 * the stream; the done chunk does, and it is sent once.
 */
#include "chat/sse.h"

#include <cstring>

#include "util/text.h"

namespace tallowmere::chat {
namespace {

void emit(StreamAccumulator& acc, const json::OrderedJson& chunk) {
  // The callback may be unset; the accumulator is still updated then.
  if (acc.emit) acc.emit(chunk);
}

json::OrderedJson head(std::string_view kind, std::string_view message_id) {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = kind;
  out["messageId"] = message_id;
  return out;
}

// Accepts whole numbers from zero up, whether stored as signed or unsigned. Values such as -1,
// 12.5 or "12" give nullopt, and the caller keeps the count it had.
std::optional<std::uint64_t> token_count(const json::OrderedJson& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

void apply_completion_event(const json::OrderedJson& value, StreamAccumulator& acc) {
  if (!value.is_object()) return;
  // Only the first choice is read. A part with an unexpected type is skipped without an error, so
  // the usage and error parts of the same event are still looked at.
  if (auto it = value.find("choices"); it != value.end() && it->is_array() && !it->empty()) {
    const auto& first = (*it)[0];
    if (first.is_object()) {
      if (auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
        if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
          const auto& text = content->get_ref<const std::string&>();
          // The body grows along with the deltas, so the done chunk can carry the full text.
          acc.final_body += text;
          emit(acc, delta_chunk(acc.message_id, text));
        }
      }
    }
  }
  if (auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
    if (auto p = usage->find("prompt_tokens"); p != usage->end()) {
      // Counts are replaced, not added up: reports of 10 and then 25 leave 25.
      if (auto n = token_count(*p)) acc.input_tokens = *n;
    }
    if (auto c = usage->find("completion_tokens"); c != usage->end()) {
      if (auto n = token_count(*c)) acc.output_tokens = *n;
    }
  }
  if (auto error = value.find("error"); error != value.end()) {
    if (error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) {
        emit(acc, error_chunk(acc.message_id, m->get_ref<const std::string&>()));
      }
    } else if (error->is_string()) {
      emit(acc, error_chunk(acc.message_id, error->get_ref<const std::string&>()));
    }
  }
}

// Appends to the line buffer unless the line has outgrown the limit.
void append_line(SseParser& parser, std::string_view bytes) {
  // Once over the limit, the rest of the line is ignored until feed_sse_bytes meets its newline
  // and clears the flag.
  if (parser.line_overflowed) return;
  if (parser.line.size() + bytes.size() > k_max_sse_line_bytes) {
    // clear alone would keep the large buffer; shrink_to_fit asks for its memory to be given back.
    parser.line.clear();
    parser.line.shrink_to_fit();
    parser.line_overflowed = true;
    return;
  }
  parser.line.append(bytes);
}

}  // namespace

json::OrderedJson delta_chunk(std::string_view message_id, std::string_view text) {
  auto out = head("delta", message_id);
  out["text"] = text;
  return out;
}

json::OrderedJson waking_chunk(std::string_view message_id) { return head("waking", message_id); }

json::OrderedJson tool_chunk(std::string_view kind, std::string_view message_id, json::OrderedJson payload) {
  auto out = head(kind, message_id);
  out["payload"] = std::move(payload);
  return out;
}

json::OrderedJson error_chunk(std::string_view message_id, std::string_view message) {
  auto out = head("error", message_id);
  out["message"] = message;
  return out;
}

json::OrderedJson done_chunk(std::string_view message_id, std::string_view final_body, std::uint64_t input_tokens,
                             std::uint64_t output_tokens) {
  auto out = head("done", message_id);
  out["finalBody"] = final_body;
  out["inputTokens"] = input_tokens;
  out["outputTokens"] = output_tokens;
  return out;
}

void feed_sse_line(SseParser& parser, std::string_view line, StreamAccumulator& acc) {
  // Lines are cut at the newline, so a CRLF stream leaves a carriage return here. Without removing
  // it, the blank line that ends an event would not be seen as empty.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    dispatch_sse_event(parser, acc);
    return;
  }
  // A leading colon marks a comment in the event stream format, often used as a keep-alive.
  if (line.front() == ':') return;
  if (line.size() > 5 && line.starts_with("event:")) {
    parser.event = std::string(trim_white_space(line.substr(6)));
    return;
  }
  if (line.size() >= 5 && line.starts_with("data:")) {
    auto value = trim_white_space(line.substr(5));
    if (parser.data_overflowed) return;
    // The extra 1 is for the newline that joins data lines. It is counted for the first line too,
    // so a single value must stay one byte under the limit.
    if (parser.data.size() + value.size() + 1 > k_max_sse_line_bytes) {
      // An event this large is dropped whole; the next blank line starts afresh.
      parser.data.clear();
      parser.data.shrink_to_fit();
      parser.data_overflowed = true;
      return;
    }
    // Lines "data: a" and "data: b" give a, newline, b. An empty first value leaves the buffer
    // empty, so the next value is assigned without a leading newline.
    if (parser.data.empty()) {
      parser.data.assign(value);
    } else {
      parser.data.push_back('\n');
      parser.data.append(value);
    }
  }
}

void dispatch_sse_event(SseParser& parser, StreamAccumulator& acc) {
  // Name and overflow flag are taken and reset before any return, so they cannot carry over into
  // the next event. Moving from an optional leaves it engaged, hence the explicit reset.
  auto name = std::move(parser.event);
  parser.event.reset();
  const bool overflowed = parser.data_overflowed;
  parser.data_overflowed = false;
  // The data is read in place and then cleared, so that its buffer serves
  // the next event without a new allocation.
  std::optional<json::OrderedJson> value;
  if (!parser.data.empty() && !overflowed) {
    // The end marker is not valid JSON and has to be matched before parsing. It ends the stream
    // whatever the event's name.
    if (parser.data == "[DONE]") {
      parser.data.clear();
      emit_stream_done(acc);
      return;
    }
    // Data that does not parse is dropped without a chunk, and the stream goes on.
    if (auto parsed = json::parse_strict_ordered(parser.data)) value = std::move(*parsed);
  }
  parser.data.clear();
  if (!value) return;
  // An event without a name matches neither tool name and is handled as a completion event, as is
  // one with an unknown name.
  if (name == "tool_use") {
    emit(acc, tool_chunk("toolUse", acc.message_id, std::move(*value)));
    return;
  }
  if (name == "tool_result") {
    emit(acc, tool_chunk("toolResult", acc.message_id, std::move(*value)));
    return;
  }
  apply_completion_event(*value, acc);
}

void emit_stream_done(StreamAccumulator& acc) {
  // Both the end marker and finish_sse_stream can lead here; the flag keeps the done chunk from
  // going out twice.
  if (acc.done) return;
  acc.done = true;
  emit(acc, done_chunk(acc.message_id, acc.final_body, acc.input_tokens, acc.output_tokens));
}

// Hands out the text after the last newline and leaves the line state empty. A line that had
// outgrown the limit is given up, not returned in part.
std::optional<std::string> take_partial_line(SseParser& parser) {
  const bool overflowed = parser.line_overflowed;
  parser.line_overflowed = false;
  if (parser.line.empty() || overflowed) {
    parser.line.clear();
    return std::nullopt;
  }
  std::string out = utf8_lossy(parser.line);
  parser.line.clear();
  return out;
}

bool feed_sse_bytes(SseParser& parser, std::string_view bytes, StreamAccumulator& acc) {
  while (!bytes.empty()) {
    const void* hit = std::memchr(bytes.data(), '\n', bytes.size());
    if (hit == nullptr) {
      // The tail waits for a later call, so a line or a UTF-8 character may be split between two
      // reads. Validity is tested only on the complete line for that reason.
      append_line(parser, bytes);
      return false;
    }
    const auto n = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    append_line(parser, bytes.substr(0, n));
    bytes.remove_prefix(n + 1);
    // The newline closes the oversized line: it is dropped whole, and reading resumes with the
    // next one.
    if (parser.line_overflowed) {
      parser.line_overflowed = false;
      parser.line.clear();
      continue;
    }
    // Lines are almost always valid UTF-8; only a broken one is copied with
    // its bad sequences replaced.
    if (is_valid_utf8(parser.line)) {
      // The line is passed as a view into parser.line, so nothing called from here may change that
      // buffer before the clear below.
      feed_sse_line(parser, parser.line, acc);
    } else {
      const std::string line = utf8_lossy(parser.line);
      feed_sse_line(parser, line, acc);
    }
    parser.line.clear();
    // True tells the caller that the stream is done; bytes left after the end marker are not read.
    if (acc.done) return true;
  }
  return false;
}

bool finish_sse_stream(SseParser& parser, StreamAccumulator& acc) {
  // The last line may lack its newline; it is fed like a complete one.
  if (auto line = take_partial_line(parser)) feed_sse_line(parser, *line, acc);
  // Sends an event whose closing blank line did not arrive. A final "data: [DONE]" without a
  // newline is recognised here.
  if (!acc.done) dispatch_sse_event(parser, acc);
  // The result is true only when the done chunk had to be added here because no end marker came.
  if (acc.done) return false;
  emit_stream_done(acc);
  return true;
}

}  // namespace tallowmere::chat
