// Mirrored replies: which ledger entries may be polled at all, and how one
// Slack reply becomes a chat message of kind "externalReply" in the thread
// the draft was sent from.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "chat/records.h"

namespace tallowmere::slack {

// One ledger entry that may be polled.
struct MirrorTarget {
  std::string session_id;
  std::string channel;
  std::optional<std::string> team_id;
  std::string key;  // the whole ledger key
  bool operator==(const MirrorTarget&) const = default;
};

// The chat threads of a cycle by id.
using SessionMap = std::map<std::string, chat::ChatSession, std::less<>>;

// Told of every message stored by insert_mirrored_reply; the program
// broadcasts it to its windows. Its failures are the callee's to ignore.
using ReplyInserted = std::function<void(const chat::ChatMessage&)>;

// A target for a key that parses and names a thread of `sessions` that is
// a Slack thread ("slack" exactly), not the assistant's own and not
// "closed"; none otherwise.
std::optional<MirrorTarget> mirror_target_for_key(const SessionMap& sessions, std::string_view key);

// The order in which targets are polled: session id, then team id (none
// first), channel and key, all byte by byte.
bool target_before(const MirrorTarget& a, const MirrorTarget& b);

// The card a reply answers: the newest draft card of the thread, else the
// newest "sent" message; its id only when it reads as a UUID.
std::optional<std::string> resolves_message_id(const std::vector<chat::ChatMessage>& thread);

// Stores `text` as a new assistant message of kind "externalReply" in the
// thread (sender name and handle from `session`, when known), marks the
// thread "newReply" and tells `inserted`. False when the chat API did not
// store the message; then nothing else happens.
bool insert_mirrored_reply(backend::BackendClient& client, const ReplyInserted& inserted, std::string_view session_id,
                           std::string_view text, std::string_view ts, const chat::ChatSession* session);

}  // namespace tallowmere::slack
