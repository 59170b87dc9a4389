/*
 * Both calls take the same path: load the card message, take out its payload, change the payload,
 * then save card and payload together. A failed step returns its error at once, so the save is
 * reached only after the checks before it have passed.
 */
#include "catchup/reply_target.h"

#include "catchup/card_payload.h"
#include "drafts/card_access.h"

namespace tallowmere::catchup {

using backend::BackendClient;
using backend::BackendError;

std::expected<chat::ChatMessage, BackendError> pick_reply_target(BackendClient& client, std::string_view message_id,
                                                                 std::optional<std::uint64_t> candidate_index,
                                                                 std::optional<std::uint64_t> index) {
  // The test is on presence, not on the number: candidate_index 0 with index 2 picks candidate 0.
  const auto chosen = candidate_index ? candidate_index : index;
  if (!chosen) return std::unexpected(BackendError::other(std::string(k_missing_candidate_index)));
  auto card = drafts::load_card_message(client, message_id);
  if (!card) return std::unexpected(std::move(card.error()));
  auto payload = generic_payload(*card);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto candidates = payload->is_object() ? payload->find("candidates") : payload->end();
  // The index counts from zero: with three candidates, 2 is the last one accepted and 3 fails, and
  // an empty array refuses every index. The end() test has to precede is_array(), which
  // dereferences the iterator.
  if (!payload->is_object() || candidates == payload->end() || !candidates->is_array() ||
      *chosen >= candidates->size()) {
    return std::unexpected(BackendError::decode("index_out_of_range"));
  }
  (*payload)["status"] = "picked";
  (*payload)["pickedIndex"] = *chosen;
  return drafts::save_card_message(std::move(*card), std::move(*payload), client);
}

std::expected<void, BackendError> dismiss_reply_target(BackendClient& client, std::string_view message_id) {
  auto card = drafts::load_card_message(client, message_id);
  if (!card) return std::unexpected(std::move(card.error()));
  auto payload = generic_payload(*card);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto marked = with_key(std::move(*payload), "status", "dismissed");
  if (!marked) return std::unexpected(std::move(marked.error()));
  auto saved = drafts::save_card_message(std::move(*card), std::move(*marked), client);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

}  // namespace tallowmere::catchup
