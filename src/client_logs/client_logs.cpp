/*
 * Keeps a bounded queue of short log events in memory and mirrors it to a JSON file after each
 * push. A push takes the state installed in a process-wide slot, cuts the event to its size
 * limits, appends it under the state's lock, then rewrites the whole file from a copy of the
 * queue. Parsing turns such bytes back into a queue that a new state can start from. Until a state
 * is installed, pushed events are dropped.
 */
#include "client_logs/client_logs.h"

#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace tallowmere::client_logs {

namespace {

namespace stdfs = std::filesystem;

// Guards only the pointer below; the queue behind it has the state's own lock.
std::mutex g_slot_mutex;
std::shared_ptr<ClientLogState> g_slot;

}  // namespace

ClientLogState::ClientLogState(std::string id, stdfs::path folder, std::shared_ptr<Clock> c,
                               std::deque<ClientLogEvent> loaded)
    : session_id(std::move(id)),
      dir(std::move(folder)),
      clock(c ? std::move(c) : system_clock()),
      started(clock->instant()),
      queue(std::move(loaded)) {
  // Loaded events count as pushed at second 0, the moment this state starts.
  if (!queue.empty()) last_push_s = 0;
}

// Whole seconds since the state was built, rounded down: 1999 ms gives 1. A clock that went
// backwards gives 0, as a negative count would wrap to a huge unsigned value.
std::uint64_t ClientLogState::now_s() const {
  const auto elapsed = clock->instant() - started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(truncate_utf8_chars(text, n)); }

std::string format_client_log_ts(Clock::WallTime time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = millis / 1000;
  std::int64_t fraction = millis % 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives second 0 and
  // fraction -1, which becomes second -1 and fraction 999, printed as 23:59:59.999.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

ClientLogEvent build_client_log_event(std::string_view ts, std::string_view area, std::string_view event,
                                      const std::optional<Context>& context) {
  ClientLogEvent out;
  out.ts = truncate_chars(ts, k_ts_chars);
  out.area = truncate_chars(area, k_area_chars);
  out.event = truncate_chars(event, k_event_chars);
  if (context) {
    Context cut;
    // Ascending key order, so that of two keys that become equal when cut
    // the one that sorts higher is written last and wins.
    for (const auto& [key, value] : *context) {
      cut[truncate_chars(key, k_context_key_chars)] = truncate_chars(value, k_context_value_chars);
    }
    if (!cut.empty()) out.context = std::move(cut);
  }
  return out;
}

// Makes room before appending, oldest events first, so the queue never ends above k_queue_limit.
// The limit must be above zero, or the loop would pop from an empty queue.
void client_log_queue_push(std::deque<ClientLogEvent>& queue, ClientLogEvent event) {
  while (queue.size() >= k_queue_limit) queue.pop_front();
  queue.push_back(std::move(event));
}

std::string serialize_client_log_queue(const std::deque<ClientLogEvent>& queue) {
  json::OrderedJson array = json::OrderedJson::array();
  for (const auto& event : queue) {
    json::OrderedJson object = json::OrderedJson::object();
    object["ts"] = event.ts;
    object["area"] = event.area;
    object["event"] = event.event;
    if (event.context) {
      json::OrderedJson context = json::OrderedJson::object();
      for (const auto& [key, value] : *event.context) context[key] = value;
      object["context"] = std::move(context);
    }
    array.push_back(std::move(object));
  }
  return json::dump(array);
}

// All or nothing: one malformed element rejects the whole queue. A missing, null or empty context
// all read as none, and of too many events the newest are kept.
std::optional<std::deque<ClientLogEvent>> parse_client_log_queue(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_array()) return std::nullopt;
  std::deque<ClientLogEvent> queue;
  for (const auto& element : *value) {
    if (!element.is_object()) return std::nullopt;
    ClientLogEvent event;
    const auto text = [&](const char* key, std::string& out) {
      auto it = element.find(key);
      if (it == element.end() || !it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text("ts", event.ts) || !text("area", event.area) || !text("event", event.event)) return std::nullopt;
    if (auto it = element.find("context"); it != element.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      Context context;
      for (const auto& [key, v] : it->items()) {
        if (!v.is_string()) return std::nullopt;
        context[key] = v.get<std::string>();
      }
      if (!context.empty()) event.context = std::move(context);
    }
    queue.push_back(std::move(event));
  }
  while (queue.size() > k_queue_limit) queue.pop_front();
  return queue;
}

void write_client_log_file(const stdfs::path& path, std::string_view bytes) {
  (void)fs::atomic_write(path, bytes, 0600, fs::RenameFallback::WriteDirect);
}

void persist_client_log_queue(ClientLogState& state) {
  // Held from the copy to the end of the write, so an older copy can't overwrite a newer one on
  // disk. The inner lock covers only the copy, so pushes don't wait for the disk. Take the two in
  // this order.
  std::lock_guard save(state.save_lock);
  std::deque<ClientLogEvent> copy;
  {
    std::lock_guard guard(state.lock);
    copy = state.queue;
  }
  write_client_log_file(state.dir / k_queue_file, serialize_client_log_queue(copy));
}

std::vector<std::string> chunk_log_message(std::string_view label, std::string_view text) {
  constexpr std::size_t k_piece = 500;
  constexpr std::size_t k_pieces = 10;
  const std::size_t label_chars = utf8_length(label);
  const std::size_t text_chars = utf8_length(text);
  if (label_chars + 2 + text_chars <= k_piece) return {fmt::format("{}: {}", label, text)};
  // The 10 is the length of " [10/10]: ", the longest numbering. A label of 4 characters leaves
  // 486 per piece, so 1000 characters of text split into 486, 486 and 28.
  const std::size_t header = label_chars + 10;
  // A label of 490 characters or more leaves no room for text, and the subtraction below would
  // reach zero or wrap.
  if (header >= k_piece) return {truncate_chars(fmt::format("{}: {}", label, text), k_piece)};
  const std::size_t per_piece = k_piece - header;

  std::vector<std::string> runs;
  std::string_view rest = text;
  while (!rest.empty() && runs.size() < k_pieces) {
    const std::string_view run = truncate_utf8_chars(rest, per_piece);
    runs.emplace_back(run);
    // The limit counts characters but the view advances by bytes, so the next run starts exactly
    // where this one ended.
    rest.remove_prefix(run.size());
  }
  if (!rest.empty()) {
    // More text than ten pieces hold: the last piece says so.
    runs.back() = truncate_chars(runs.back(), per_piece - 1) + "\u2026";
  }
  std::vector<std::string> pieces;
  pieces.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    pieces.push_back(fmt::format("{} [{}/{}]: {}", label, i + 1, runs.size(), runs[i]));
  }
  return pieces;
}

// The first state installed stays; later calls change nothing.
void set_client_log_state(std::shared_ptr<ClientLogState> state) {
  std::lock_guard guard(g_slot_mutex);
  if (!g_slot) g_slot = std::move(state);
}

std::shared_ptr<ClientLogState> client_log_state() {
  std::lock_guard guard(g_slot_mutex);
  return g_slot;
}

void push_client_log(std::string_view area, std::string_view event, const std::optional<Context>& context) {
  auto state = client_log_state();
  if (!state) return;
  ClientLogEvent built = build_client_log_event(format_client_log_ts(state->clock->now()), area, event, context);
  {
    // Released before persisting, which takes this lock again.
    std::lock_guard guard(state->lock);
    client_log_queue_push(state->queue, std::move(built));
    state->last_push_s = state->now_s();
  }
  persist_client_log_queue(*state);
}

void push_hang_report(std::string_view label, std::string_view body) {
  // Each piece is an event of its own, so a long report can push up to ten older events out of a
  // full queue.
  for (const auto& piece : chunk_log_message(label, body)) push_client_log("hang", piece);
}

namespace testing {
void reset_client_log_state() {
  std::lock_guard guard(g_slot_mutex);
  g_slot.reset();
}
}  // namespace testing

}  // namespace tallowmere::client_logs
