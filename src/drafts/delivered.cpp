/*
 * Keeps a small JSON file of cards whose message was delivered, keyed by card id. Each public
 * function takes the lock, works out the path and loads the whole file; the two that change it
 * then write the whole set back. Nothing is cached between calls, so a lookup sees what the last
 * successful write left. The helpers ending in _locked do not lock themselves and rely on the
 * caller holding g_file_mutex.
 */
#include "drafts/delivered.h"

#include <filesystem>
#include <mutex>

#include "chat/store.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::drafts {
namespace {

constexpr std::string_view k_target = "drafts";
constexpr std::string_view k_file_name = "sent_drafts.json";

// One lock for every change of the file: each reads, changes and writes the
// whole file, and two of them interleaving would lose one record.
std::mutex g_file_mutex;

std::filesystem::path file_path(platform::SecretBackend& store) {
  return chat::current_chat_store_dir(store) / std::string(k_file_name);
}

// {"<card id>": {"sentMessageId": text or null}, ...}. Entries that do not
// have this shape are skipped.
json::Json load_locked(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return json::Json::object();
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) {
    log::warn(k_target, "sent drafts record unreadable; starting afresh", {{"path", path.string()}});
    return json::Json::object();
  }
  return std::move(*parsed);
}

void save_locked(const std::filesystem::path& path, const json::Json& records) {
  if (records.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  // A failed write is only logged: remember_delivered_draft and forget_delivered_draft return
  // nothing, so their callers cannot tell that the change was not stored.
  if (auto written = fs::atomic_write(path, json::dump(records)); !written) {
    log::warn(k_target, "sent drafts record: write failed", {{"error", written.error()}});
  }
}

}  // namespace

std::optional<DeliveredDraft> find_delivered_draft(platform::SecretBackend& store, std::string_view message_id) {
  std::lock_guard lock(g_file_mutex);
  const json::Json records = load_locked(file_path(store));
  auto it = records.find(message_id);
  if (it == records.end() || !it->is_object()) return std::nullopt;
  DeliveredDraft delivered;
  // A record whose id is null or not a text is still returned, without an id: that the entry
  // exists is what says the message went out.
  if (auto id = it->find("sentMessageId"); id != it->end() && id->is_string()) {
    delivered.sent_message_id = id->get<std::string>();
  }
  return delivered;
}

void remember_delivered_draft(platform::SecretBackend& store, std::string_view message_id,
                              const DeliveredDraft& delivered) {
  std::lock_guard lock(g_file_mutex);
  const auto path = file_path(store);
  json::Json records = load_locked(path);
  json::Json entry = json::Json::object();
  entry["sentMessageId"] = delivered.sent_message_id ? json::Json(*delivered.sent_message_id) : json::Json(nullptr);
  records[std::string(message_id)] = std::move(entry);
  save_locked(path, records);
}

void forget_delivered_draft(platform::SecretBackend& store, std::string_view message_id) {
  std::lock_guard lock(g_file_mutex);
  const auto path = file_path(store);
  json::Json records = load_locked(path);
  // Without a record for this card there is nothing to change, so the file is left untouched.
  if (records.erase(std::string(message_id)) == 0) return;
  save_locked(path, records);
}

}  // namespace tallowmere::drafts
