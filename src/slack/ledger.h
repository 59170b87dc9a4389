// The Slack mirror ledger: which Slack conversations are watched for
// replies, and how far each has been mirrored into chat.
//
// The ledger is "slack_mirror.json" in the signed-in account's chat folder,
// one entry per chat thread, Slack team and channel. A Slack send records
// an entry (record_slack_send), the poller advances and prunes them. Its
// thread map is also copied into the account settings ("slack_mirror_state")
// so that another machine of the same account can pick it up.
//
// Two tasks change the file: a send command's task and the poller. Each
// loads, changes and saves the whole file, so every such sequence holds
// mirror_ledger_mutex(); the poller, whose cycle waits on the network
// between its loads and saves, merges what was recorded meanwhile instead
// (save_mirror_ledger_merging).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "platform/secret.h"

namespace tallowmere::slack {

// One watched Slack thread.
struct ThreadState {
  std::string our_send_ts;      // "ourSendTs": the sent message; the thread under it is watched
  std::string last_history_ts;  // "lastHistoryTs": newest direct message taken over by the sweep
  std::string last_reply_ts;    // "lastReplyTs": newest thread reply taken over by the poller
  bool backfilled = false;      // "backfilled": only carried along
  bool operator==(const ThreadState&) const = default;
};

// Ledger key -> watched thread. Readers must not rely on the order.
using ThreadMap = std::map<std::string, ThreadState, std::less<>>;

struct MirrorLedger {
  ThreadMap threads;
  bool dm_backfill_done = false;  // "dm_backfill_done"
  bool operator==(const MirrorLedger&) const = default;
};

// A ledger key read back: "session|channel" or "session|team|channel".
struct MirrorKeyParts {
  std::string_view session_id;
  std::optional<std::string_view> team_id;
  std::string_view channel;
};

inline constexpr std::string_view k_ledger_file_name = "slack_mirror.json";
// A ledger file larger than this is not read (it counts as unreadable):
// tens of thousands of watched threads fit in a fraction of it.
inline constexpr std::uintmax_t k_max_ledger_bytes = 16u * 1024 * 1024;

// Two or three parts split at every "|", none empty; anything else is not
// a ledger key.
std::optional<MirrorKeyParts> parse_mirror_key(std::string_view key);
// The key of a send: the team id trimmed of white space, left out when
// absent or blank. Session id and channel are used as given.
std::string mirror_key(std::string_view session_id, std::string_view channel, std::optional<std::string_view> team_id);
// Removes every entry whose key does not parse; answers how many went.
std::size_t prune_mirror_keys(MirrorLedger& ledger);

// {"key":{"ourSendTs":…,"lastHistoryTs":…,"lastReplyTs":…,"backfilled":…},…}
std::string write_thread_map(const ThreadMap& threads);
// {"threads":<thread map>,"dm_backfill_done":true|false}, compact.
std::string mirror_ledger_text(const MirrorLedger& ledger);

// Reads a ledger: the object form (both keys optional) or the positional
// form [threads, dm_backfill_done] with trailing elements optional. A
// ThreadState is an object with its four keys, or an array of exactly four.
// A repeated key inside the thread map keeps the later entry; any other
// repeated key, wrong type or missing field fails the whole text. Keys that
// do not parse as ledger keys are kept (load_mirror_ledger prunes them).
std::expected<MirrorLedger, std::string> parse_mirror_ledger(std::string_view text);
// Reads a thread map alone (the settings copy), with the same rules.
std::expected<ThreadMap, std::string> parse_thread_map(std::string_view text);

// <chat folder of the signed-in account>/slack_mirror.json; the folder is
// created.
std::filesystem::path mirror_ledger_path(platform::SecretBackend& store);

// Never fails: a missing, oversized or unreadable file is an empty ledger.
// Keys that do not parse are dropped.
MirrorLedger load_mirror_ledger(const std::filesystem::path& file);
MirrorLedger load_mirror_ledger(platform::SecretBackend& store);
// Atomic write (a failed rename falls back to writing the file directly);
// every failure is dropped.
void save_mirror_ledger(const std::filesystem::path& file, const MirrorLedger& ledger);
void save_mirror_ledger(platform::SecretBackend& store, const MirrorLedger& ledger);

// Held across every load-change-save of a ledger file, by every writer.
// Never held across a network wait.
std::mutex& mirror_ledger_mutex();

// Saves the poller's copy of the ledger without losing entries that another
// writer added to the file since the poller read it. `base` is the thread
// map as the file held it when the poller last read or saved it: an entry
// of the file that `base` lacks was recorded meanwhile and joins `ledger`
// (an entry the poller removed on purpose is in `base`, so it stays
// removed). Afterwards `base` is what was saved. Takes mirror_ledger_mutex().
void save_mirror_ledger_merging(const std::filesystem::path& file, MirrorLedger& ledger, ThreadMap& base);

// Copies the thread map into the account settings as the JSON string
// "slack_mirror_state"; the outcome is ignored.
void push_mirror_state(backend::BackendClient& client, const MirrorLedger& ledger);

// After a successful Slack send: watch the thread under the sent message.
// Nothing happens when the session id, channel or timestamp is empty, or
// when the conversation is watched already for this chat thread (its first
// "ourSendTs" stays). A new entry is saved, then pushed to the settings.
void record_slack_send(backend::BackendClient& client, std::string_view session_id, std::string_view channel,
                       std::string_view message_ts, std::optional<std::string_view> team_id);

}  // namespace tallowmere::slack
