// How the draft commands read and write a card. The UI names a card by its
// message id alone, so the card is looked up through the chat API across
// the user's threads; a changed card is written back whole to its thread.
// Neither keeps state: a later load sees a save because both go through the
// service.
#pragma once

#include <expected>
#include <string_view>

#include "backend/mod.h"
#include "chat/records.h"
#include "util/json.h"

namespace tallowmere::drafts {

using backend::BackendClient;
using backend::BackendError;

// The thread searched first (most cards live there), and skipped when the
// other threads are walked.
inline constexpr std::string_view k_assistant_thread = "assistant";

// The message whose id equals `message_id` byte for byte, as the thread's
// synchronisation produced it. The "assistant" thread is searched first;
// then the threads are listed and searched one after another in the listed
// order, each synchronised once, stopping at the first match. A thread
// whose synchronisation fails is skipped; a failed listing ends the search
// with its error. No thread holds the id: Decode "message_not_found".
std::expected<chat::ChatMessage, BackendError> load_card_message(BackendClient& client, std::string_view message_id);

// The row posted for a card: "id", "role", "body_plaintext", "status",
// "created_at", "attachment_ids", "kind" (null without one), "payload_json",
// in ascending key order.
json::Json card_row(const chat::ChatMessage& message);

// Replaces the message's payloadJson with the payload's compact text (keys
// in ascending byte order) and posts the whole row to the message's thread
// with the chat API's retry. Nothing is written locally. On success the
// updated message.
std::expected<chat::ChatMessage, BackendError> save_card_message(chat::ChatMessage message, json::Json payload,
                                                                 BackendClient& client);

}  // namespace tallowmere::drafts
