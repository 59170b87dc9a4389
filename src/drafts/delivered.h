// Drafts whose message went out while their card does not say so yet: the
// service accepted the send but writing the outcome into the card failed.
// Kept in "sent_drafts.json" of the account's chat folder until the card
// has been written, so that pressing Send on such a card again writes the
// card instead of delivering the message a second time, also after a
// restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace tallowmere::drafts {

struct DeliveredDraft {
  std::optional<std::string> sent_message_id;  // the service's id of the sent message

  bool operator==(const DeliveredDraft&) const = default;
};

// The record of the card `message_id` in the signed-in account's file. An
// unreadable file holds nothing.
std::optional<DeliveredDraft> find_delivered_draft(platform::SecretBackend& store, std::string_view message_id);
// Adds or replaces the record. Changes of the file are serialised in the
// process, so two sends never lose each other's record.
void remember_delivered_draft(platform::SecretBackend& store, std::string_view message_id,
                              const DeliveredDraft& delivered);
// Drops the record; the file goes once it is empty.
void forget_delivered_draft(platform::SecretBackend& store, std::string_view message_id);

}  // namespace tallowmere::drafts
