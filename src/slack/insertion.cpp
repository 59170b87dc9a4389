/*
 * Decides which ledger keys are worth polling and turns one Slack reply into a stored chat
 * message. A key is parsed and checked against the sessions of the cycle to give a target, and
 * targets have a total order so that polling can go round them. An insertion first looks for the
 * card being answered, then posts the message; the status change and the callback follow only once
 * the post has succeeded.
 */
#include "slack/insertion.h"

#include <tuple>

#include "backend/chat.h"
#include "backend/threads.h"
#include "slack/ledger.h"
#include "util/uuid.h"

namespace tallowmere::slack {

namespace {

constexpr std::string_view k_kind = "externalReply";

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::optional<MirrorTarget> mirror_target_for_key(const SessionMap& sessions, std::string_view key) {
  auto parts = parse_mirror_key(key);
  if (!parts) return std::nullopt;
  auto it = sessions.find(parts->session_id);
  if (it == sessions.end()) return std::nullopt;
  const chat::ChatSession& session = it->second;
  if (session.id == "assistant" || session.channel != "slack" || session.status == "closed") return std::nullopt;
  // The parts are views into `key`, so the target takes its own copies and can outlive the ledger
  // entry it came from.
  MirrorTarget target{std::string(parts->session_id), std::string(parts->channel), std::nullopt, std::string(key)};
  if (parts->team_id) target.team_id = std::string(*parts->team_id);
  return target;
}

bool target_before(const MirrorTarget& a, const MirrorTarget& b) {
  // std::optional orders an absent value before any present one.
  return std::tie(a.session_id, a.team_id, a.channel, a.key) < std::tie(b.session_id, b.team_id, b.channel, b.key);
}

std::optional<std::string> resolves_message_id(const std::vector<chat::ChatMessage>& thread) {
  auto newest = [&](auto matches) -> const chat::ChatMessage* {
    for (auto it = thread.rbegin(); it != thread.rend(); ++it) {
      if (it->kind && matches(*it->kind)) return &*it;
    }
    return nullptr;
  };
  // The search runs from the back, so the thread has to be ordered oldest first. A draft card wins
  // over later sent messages: for draft, sent, sent the draft is chosen.
  const chat::ChatMessage* chosen =
      newest([](const std::string& kind) { return kind == "emailProposal" || kind == "slackProposal" || kind == "draft"; });
  if (!chosen) chosen = newest([](const std::string& kind) { return kind == "sent"; });
  // A chosen card whose id is not a UUID ends the search; no older card is tried in its place.
  if (!chosen || !parse_uuid(chosen->id)) return std::nullopt;
  return chosen->id;
}

bool insert_mirrored_reply(backend::BackendClient& client, const ReplyInserted& inserted, std::string_view session_id,
                           std::string_view text, std::string_view ts, const chat::ChatSession* session) {
  json::Json payload = json::Json::object();
  payload["channel"] = "slack";
  payload["senderName"] = session && present(session->recipient_name) ? *session->recipient_name : "Reply";
  if (session && present(session->recipient_handle)) payload["senderHandle"] = *session->recipient_handle;
  payload["externalTs"] = std::string(ts);

  // A failed refresh only costs the link to the card the reply answers.
  std::optional<std::string> resolves;
  if (auto thread = backend::sync_session_messages(client, session_id)) resolves = resolves_message_id(*thread);

  chat::ChatMessage message;
  message.id = uuid_v4(*client.rng);
  message.session_id = std::string(session_id);
  message.role = "assistant";
  message.body = std::string(text);
  message.status = "sent";
  message.created_at = backend::rfc3339_millis(client.clock->now());
  message.kind = std::string(k_kind);
  message.payload_json = json::dump(payload);
  message.resolves_message_id = resolves;

  // Repeats the fields of `message`, so the callback reports the same id and time that were
  // posted. The payload travels as a string holding JSON, not as a nested object, and an unknown
  // card leaves its key out instead of sending null.
  json::Json wire = json::Json::object();
  wire["id"] = message.id;
  wire["role"] = message.role;
  wire["body_plaintext"] = message.body;
  wire["status"] = message.status;
  wire["created_at"] = message.created_at;
  wire["attachment_ids"] = json::Json::array();
  wire["kind"] = *message.kind;
  wire["payload_json"] = *message.payload_json;
  if (resolves) wire["resolves_message_id"] = *resolves;
  if (!backend::post_chat_message(client, session_id, wire)) return false;

  (void)backend::patch_session_status(client, session_id, "newReply");
  if (inserted) inserted(message);
  return true;
}

}  // namespace tallowmere::slack
