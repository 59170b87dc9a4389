/*
 * Reads and writes the ledger of watched Slack threads as JSON and keeps its file consistent
 * between writers. Text goes through a strict parse into a JSON tree, then through typed
 * conversions that stop at the first fault; loading a file turns such a fault into an empty
 * ledger. Output is built by hand in a fixed field order. A load-change-save sequence must run
 * under the one process-wide mutex: record_slack_send and save_mirror_ledger_merging take it
 * themselves, while the plain load and save functions leave it to their caller.
 */
#include "slack/ledger.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backend/settings.h"
#include "chat/store.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/json_elements.h"
#include "util/text.h"

namespace tallowmere::slack {

namespace {

constexpr std::string_view k_threads = "threads";
constexpr std::string_view k_dm_backfill_done = "dm_backfill_done";

std::string json_string(std::string_view text) { return json::dump(json::Json(std::string(text))); }

std::expected<std::string, std::string> text_of(const json::Json& value, std::string_view field) {
  if (!value.is_string()) return std::unexpected(fmt::format("invalid type at `{}`", field));
  return value.get<std::string>();
}

std::expected<ThreadState, std::string> thread_state_from(const json::Json& value) {
  // Both forms fill this table in the order of k_names, so the type checks below serve either one:
  // an array's third element is checked and stored as `lastReplyTs`. Extra keys of an object are
  // passed over, whereas a fifth array element is refused.
  const json::Json* fields[4] = {};
  static constexpr std::string_view k_names[4] = {"ourSendTs", "lastHistoryTs", "lastReplyTs", "backfilled"};
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = value.find(k_names[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", k_names[i]));
      fields[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(std::string("a thread entry holds four elements"));
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(std::string("a thread entry is an object or an array"));
  }
  ThreadState state;
  std::string* texts[3] = {&state.our_send_ts, &state.last_history_ts, &state.last_reply_ts};
  for (int i = 0; i < 3; ++i) {
    auto text = text_of(*fields[i], k_names[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  if (!fields[3]->is_boolean()) return std::unexpected(std::string("invalid type at `backfilled`"));
  state.backfilled = fields[3]->get<bool>();
  return state;
}

std::expected<ThreadMap, std::string> thread_map_from(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("the thread map is an object"));
  ThreadMap threads;
  for (const auto& [key, entry] : value.items()) {
    auto state = thread_state_from(entry);
    if (!state) return std::unexpected(state.error());
    threads.emplace(key, std::move(*state));
  }
  return threads;
}

std::expected<bool, std::string> flag_from(const json::Json& value) {
  if (!value.is_boolean()) return std::unexpected(std::string("invalid type at `dm_backfill_done`"));
  return value.get<bool>();
}

}  // namespace

// The returned parts are views into `key` and last only as long as its characters do.
std::optional<MirrorKeyParts> parse_mirror_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    // Four parts are already too many, so splitting stops there: "a|b|c|d|e" yields a, b, c, d and
    // is refused by the count below.
    if (bar == std::string_view::npos || parts.size() > 3) break;
    start = bar + 1;
  }
  // "s|" splits into "s" and an empty part, and an empty key into a single empty part; both are
  // refused here.
  for (auto part : parts) {
    if (part.empty()) return std::nullopt;
  }
  // The channel comes last in both forms, so the middle part is a team only when there are three.
  if (parts.size() == 2) return MirrorKeyParts{parts[0], std::nullopt, parts[1]};
  if (parts.size() == 3) return MirrorKeyParts{parts[0], parts[1], parts[2]};
  return std::nullopt;
}

std::string mirror_key(std::string_view session_id, std::string_view channel, std::optional<std::string_view> team_id) {
  const std::string_view team = team_id ? trim_white_space(*team_id) : std::string_view();
  // A blank team has to be left out: "s||c" would contain an empty part, and prune_mirror_keys
  // would remove the entry at the next load.
  if (team.empty()) return fmt::format("{}|{}", session_id, channel);
  return fmt::format("{}|{}|{}", session_id, team, channel);
}

std::size_t prune_mirror_keys(MirrorLedger& ledger) {
  return std::erase_if(ledger.threads, [](const auto& entry) { return !parse_mirror_key(entry.first); });
}

std::string write_thread_map(const ThreadMap& threads) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, state] : threads) {
    if (!first) out += ',';
    first = false;
    // Keys and timestamps pass through the JSON writer so that quotes and backslashes in them are
    // escaped.
    out += json_string(key);
    out += ":{\"ourSendTs\":";
    out += json_string(state.our_send_ts);
    out += ",\"lastHistoryTs\":";
    out += json_string(state.last_history_ts);
    out += ",\"lastReplyTs\":";
    out += json_string(state.last_reply_ts);
    out += ",\"backfilled\":";
    out += state.backfilled ? "true" : "false";
    out += '}';
  }
  out += '}';
  return out;
}

std::string mirror_ledger_text(const MirrorLedger& ledger) {
  return fmt::format("{{\"threads\":{},\"dm_backfill_done\":{}}}", write_thread_map(ledger.threads),
                     ledger.dm_backfill_done ? "true" : "false");
}

std::expected<MirrorLedger, std::string> parse_mirror_ledger(std::string_view text) {
  // The thread map sits one level down in both forms; a repeated key there
  // keeps the later entry, anywhere else it is a fault.
  auto value = json::parse_strict_keeping_last_duplicates(text, 1);
  if (!value) return std::unexpected(value.error());
  MirrorLedger ledger;
  const json::Json* threads = nullptr;
  const json::Json* flag = nullptr;
  if (value->is_object()) {
    if (auto it = value->find(k_threads); it != value->end()) threads = &*it;
    if (auto it = value->find(k_dm_backfill_done); it != value->end()) flag = &*it;
  } else if (value->is_array()) {
    if (value->size() > 2) return std::unexpected(std::string("a ledger array holds at most two elements"));
    if (value->size() > 0) threads = &(*value)[0];
    if (value->size() > 1) flag = &(*value)[1];
  } else {
    return std::unexpected(std::string("a ledger is an object or an array"));
  }
  // A part that is absent keeps its default, so {} and [] both read as an empty ledger with the
  // flag false. A part that is present as null fails its type check instead.
  if (threads) {
    auto map = thread_map_from(*threads);
    if (!map) return std::unexpected(map.error());
    ledger.threads = std::move(*map);
  }
  if (flag) {
    auto done = flag_from(*flag);
    if (!done) return std::unexpected(done.error());
    ledger.dm_backfill_done = *done;
  }
  return ledger;
}

std::expected<ThreadMap, std::string> parse_thread_map(std::string_view text) {
  // The map is the top-level value here, hence depth 0 where parse_mirror_ledger passes 1.
  auto value = json::parse_strict_keeping_last_duplicates(text, 0);
  if (!value) return std::unexpected(value.error());
  return thread_map_from(*value);
}

std::filesystem::path mirror_ledger_path(platform::SecretBackend& store) {
  return chat::chat_store_dir(chat::chat_account_scope(store)) / k_ledger_file_name;
}

MirrorLedger load_mirror_ledger(const std::filesystem::path& file) {
  MirrorLedger ledger;
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (!error && size <= k_max_ledger_bytes) {
    if (auto bytes = fs::read_file(file)) {
      if (auto parsed = parse_mirror_ledger(*bytes)) ledger = std::move(*parsed);
    }
  }
  // Prunes the copy in memory only; the file keeps the malformed keys until the next save.
  prune_mirror_keys(ledger);
  return ledger;
}

MirrorLedger load_mirror_ledger(platform::SecretBackend& store) { return load_mirror_ledger(mirror_ledger_path(store)); }

void save_mirror_ledger(const std::filesystem::path& file, const MirrorLedger& ledger) {
  (void)fs::atomic_write(file, mirror_ledger_text(ledger), 0600, fs::RenameFallback::WriteDirect);
}

void save_mirror_ledger(platform::SecretBackend& store, const MirrorLedger& ledger) {
  save_mirror_ledger(mirror_ledger_path(store), ledger);
}

// One mutex serves the ledger files of all accounts. It is not recursive, so a thread holding it
// must not call save_mirror_ledger_merging or record_slack_send.
std::mutex& mirror_ledger_mutex() {
  static std::mutex mutex;
  return mutex;
}

void save_mirror_ledger_merging(const std::filesystem::path& file, MirrorLedger& ledger, ThreadMap& base) {
  std::lock_guard lock(mirror_ledger_mutex());
  MirrorLedger current = load_mirror_ledger(file);
  for (auto& [key, state] : current.threads) {
    // With `base` {A, B}, `ledger` {A} and a file of {A, B, C}, C joins, B stays removed, and A
    // keeps the state from `ledger`, not the one from the file.
    if (!base.contains(key) && !ledger.threads.contains(key)) ledger.threads.emplace(key, std::move(state));
  }
  // Only ever set, never cleared: whoever set it had a live answer.
  ledger.dm_backfill_done = ledger.dm_backfill_done || current.dm_backfill_done;
  save_mirror_ledger(file, ledger);
  // Entries that joined just now must be in `base` too; otherwise one the caller removes later
  // would look newly recorded and come back from the file at the next save.
  base = ledger.threads;
}

void push_mirror_state(backend::BackendClient& client, const MirrorLedger& ledger) {
  json::Json body = json::Json::object();
  body["slack_mirror_state"] = write_thread_map(ledger.threads);
  (void)backend::patch_account_settings(client, body);
}

void record_slack_send(backend::BackendClient& client, std::string_view session_id, std::string_view channel,
                       std::string_view message_ts, std::optional<std::string_view> team_id) {
  if (session_id.empty() || channel.empty() || message_ts.empty()) return;
  // Declared outside the locked block so that the push can still read the saved ledger after the
  // lock is released.
  MirrorLedger ledger;
  {
    std::lock_guard lock(mirror_ledger_mutex());
    const auto file = mirror_ledger_path(*client.store);
    ledger = load_mirror_ledger(file);
    // All three marks start at the sent message, so only what comes after it counts as new.
    // try_emplace leaves an existing entry and its progress untouched, and the early return then
    // skips both the save and the push.
    const auto [entry, inserted] = ledger.threads.try_emplace(
        mirror_key(session_id, channel, team_id),
        ThreadState{std::string(message_ts), std::string(message_ts), std::string(message_ts), false});
    if (!inserted) return;
    save_mirror_ledger(file, ledger);
  }
  // The settings push waits on the network, so it runs after the lock is
  // given back.
  push_mirror_state(client, ledger);
}

}  // namespace tallowmere::slack
