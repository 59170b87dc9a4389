/*
 * Resolves, rejects and edits proposal cards. Most commands build a CardRef from the call, give it
 * to the cards layer and answer null or the resulting status. The sender account is set by message
 * id alone, and the Gmail signature is a lookup that takes no card.
 */
#include "ipc/proposals.h"

#include "app/app_state.h"
#include "backend/provider_token.h"
#include "cards/commands.h"

namespace tallowmere::ipc::proposals {
namespace {

// With with_kind false, a kind sent by the page is ignored, which leaves the field free for
// save_skill to fill in.
cards::CardRef card_ref(const Call& call, bool with_kind = true) {
  return cards::CardRef{call.args.string("messageId"), call.args.opt_string("sessionId"),
                        call.args.opt_string("payloadJson"),
                        with_kind ? call.args.opt_string("kind") : std::nullopt};
}

// Shared ending for the commands whose success carries no value.
Reply done_or_reject(const std::expected<void, backend::BackendError>& done) {
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

}  // namespace

Reply apply_proposal(Call& call) {
  // The scheduler is lent as a plain pointer and the state keeps owning it; save_skill passes null
  // in its place.
  auto status = cards::resolve_proposal(*call.state->backend_client, card_ref(call), call.state->reminder_scheduler.get());
  if (!status) return reject(backend::backend_error_to_string(status.error()));
  return OrderedJson(*status);
}

Reply save_skill(Call& call) {
  // Whatever its stored kind, the card is saved as a skill card; no
  // reminder can come of it.
  cards::CardRef ref = card_ref(call, false);
  ref.kind = "save_skill_proposal";
  auto status = cards::resolve_proposal(*call.state->backend_client, ref, nullptr);
  if (!status) return reject(backend::backend_error_to_string(status.error()));
  return OrderedJson(*status);
}

Reply reject_proposal(Call& call) {
  return done_or_reject(cards::reject_proposal(*call.state->backend_client, card_ref(call)));
}

Reply update_proposal_body(Call& call) {
  return done_or_reject(
      cards::update_proposal_body(*call.state->backend_client, card_ref(call), call.args.string("body")));
}

Reply set_email_from_account(Call& call) {
  return done_or_reject(cards::set_email_from_account(*call.state->backend_client, call.args.string("messageId"),
                                                      call.args.opt_string("accountKey"),
                                                      call.args.opt_string("accountEmail")));
}

Reply gmail_signature(Call& call) {
  // Never rejects because of the service or Google: no signature is null.
  auto signature = backend::gmail_signature(*call.state->backend_client, call.args.opt_string("account"));
  if (!signature) return null_reply();
  return OrderedJson(*signature);
}

}  // namespace tallowmere::ipc::proposals
