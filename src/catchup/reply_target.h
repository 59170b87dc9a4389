// The reply-target picker: when the assistant cannot tell which message a
// reply answers, it posts a card listing the candidates, and the user picks
// one or dismisses the picker. The choice is recorded in the card's payload
// on the service, where the assistant reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "backend/mod.h"
#include "chat/records.h"

namespace tallowmere::catchup {

// Why a pick was not even looked up.
inline constexpr std::string_view k_missing_candidate_index = "missing candidate index";

// Records candidate `candidate_index` (or, when that is not given, `index`)
// as picked: payload "status" "picked" and "pickedIndex". The index must lie
// inside the payload's "candidates" array (Decode "index_out_of_range").
// The saved card.
std::expected<chat::ChatMessage, backend::BackendError> pick_reply_target(backend::BackendClient& client,
                                                                          std::string_view message_id,
                                                                          std::optional<std::uint64_t> candidate_index,
                                                                          std::optional<std::uint64_t> index);

// Payload "status" "dismissed".
std::expected<void, backend::BackendError> dismiss_reply_target(backend::BackendClient& client,
                                                                std::string_view message_id);

}  // namespace tallowmere::catchup
