// A catch-up draft: a card the service writes into the user's catch-up
// thread for an inbound message the user has not answered yet, holding that
// message, the reply the assistant drafted and where the reply would go.
//
// The typed payload is only read. Commands that change a card change its
// payload as a generic JSON object and write it back whole, so keys this
// side does not know survive.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "chat/records.h"

namespace tallowmere::catchup {

using backend::BackendClient;
using backend::BackendError;

// The one thread catch-up cards live in.
inline constexpr std::string_view k_catchup_thread = "catchup-default";

// Where the reply goes; every text is optional.
struct CatchupReplyTarget {
  bool sendable = false;  // false: the service says this reply cannot be sent from here
  std::optional<std::string> account;
  std::optional<std::string> email_to;
  std::optional<std::string> gmail_thread_id;
  std::optional<std::string> gmail_message_id;
  std::optional<std::string> subject;
  std::optional<std::string> slack_channel_id;
  std::optional<std::string> slack_thread_ts;
  std::optional<std::string> slack_user_id;
  std::optional<std::string> imessage_handle;  // for the UI only
  std::optional<std::string> linear_issue_id;
  std::optional<std::string> linear_parent_comment_id;

  bool operator==(const CatchupReplyTarget&) const = default;
};

struct CatchupDraftPayload {
  std::string channel;  // "email", "slack" and "linear" can be sent
  std::string sender;
  std::string handle;  // for the UI only
  std::string inbound;
  std::optional<std::string> inbound_meta;
  std::string draft;
  std::optional<std::string> tone;
  std::optional<CatchupReplyTarget> reply_target;
  std::string user_state = "pending";
  bool local = false;  // drafted on this side: the service cannot rewrite or store it

  bool operator==(const CatchupDraftPayload&) const = default;
};

// Reads a payload text: an object, or an array of the field values in
// declaration order; channel and draft are required, keys not listed are
// skipped, a key twice is a fault. The fault names the key and its place.
std::expected<CatchupDraftPayload, std::string> parse_catchup_payload(std::string_view text);

// The card's payload; Decode "missing_payload" without one, else Decode
// with the reader's fault.
std::expected<CatchupDraftPayload, BackendError> read_catchup_payload(const chat::ChatMessage& card);

// The message `message_id` (byte for byte) of the catch-up thread, fetched
// whole; Decode "message_not_found" when the thread does not hold it. A card
// of another thread is not looked for.
std::expected<chat::ChatMessage, BackendError> catchup_draft_card(BackendClient& client, std::string_view message_id);

}  // namespace tallowmere::catchup
