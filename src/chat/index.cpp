/*
 * Keeps one map of message facts for the whole process, with a single mutex guarding writes and
 * lookups.
 */
#include "chat/index.h"

#include <map>
#include <mutex>

namespace tallowmere::chat {
namespace {

struct Index {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, IndexedMessage, std::less<>> entries;
};

Index& index() {
  static Index* instance = new Index();  // lives until the process ends
  return *instance;
}

}  // namespace

void index_chat_messages(std::span<const ChatMessage> messages) {
  if (messages.empty()) return;
  auto& idx = index();
  // Held for the whole batch, so a lookup sees either none or all of it.
  std::lock_guard lock(idx.mutex);
  for (const auto& m : messages) {
    idx.entries.insert_or_assign(m.id, IndexedMessage{m.session_id, m.role, m.created_at, m.kind, m.payload_json});
  }
}

std::optional<IndexedMessage> lookup_indexed_message(std::string_view id) {
  auto& idx = index();
  std::lock_guard lock(idx.mutex);
  auto it = idx.entries.find(id);
  if (it == idx.entries.end()) return std::nullopt;
  // Copied while the lock is held, so a later replacement cannot change what the caller has.
  return it->second;
}

}  // namespace tallowmere::chat
