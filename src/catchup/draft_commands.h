// What the user does with a catch-up draft card: send the reply, have the
// service rewrite it, edit it by hand, or dismiss the card.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "catchup/payload.h"
#include "chat/records.h"
#include "drafts/payloads.h"

namespace tallowmere::catchup {

// The instruction of a rewrite the user gave none for.
inline constexpr std::string_view k_default_rewrite_instruction =
    "Rewrite this reply with a fresh tone and wording, same meaning.";

// The send request for the payload's channel ("email" through Gmail,
// "slack", "linear"); none when the channel cannot be sent from here or its
// recipient is missing. The reply target is not checked for `sendable`.
std::optional<drafts::DraftSendRequest> catchup_send_request(const CatchupDraftPayload& payload,
                                                            const CatchupReplyTarget& target);

// Sends the drafted reply once and marks the card's payload "user_state"
// "sent". False when the card cannot be sent from here (no sendable target,
// an unknown channel, no recipient) or the service refused it; nothing is
// changed then. The error is the rejection text.
//
// A reply that went out while its card could not be marked is remembered,
// so that sending the card again marks it instead of sending a second copy;
// a second send of a card whose send is under way is refused.
std::expected<bool, std::string> send_catchup_draft(BackendClient& client, std::string_view message_id);

// Asks the service once to rewrite the draft (with the user's instruction,
// or the default one) and stores the trimmed text as the payload's "draft"
// and the card's body. Drafts made on this side ("local") are refused with
// Decode "local_draft_not_syncable"; a blank rewrite with Decode
// "empty_rewrite". The saved card.
std::expected<chat::ChatMessage, BackendError> regenerate_catchup_draft(BackendClient& client,
                                                                        std::string_view message_id,
                                                                        const std::optional<std::string>& instruction);

// Stores the user's text, trimmed, as rewrite does; a blank text is Decode
// "empty_draft" before anything is fetched.
std::expected<chat::ChatMessage, BackendError> edit_catchup_draft(BackendClient& client, std::string_view message_id,
                                                                  std::string_view body);

// Deletes the card from the catch-up thread on the service; a card already
// gone counts as deleted.
std::expected<void, BackendError> dismiss_catchup_draft(BackendClient& client, std::string_view message_id);

}  // namespace tallowmere::catchup
