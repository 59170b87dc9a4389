/*
 * Passes vault commands to the tallowmere::vault functions and shapes their results as replies.
 * Listing goes through rows_or_reject, saving and deleting through done_or_reject, and a vault
 * request builds its own object. The alias area is needed because plain vault would mean the
 * enclosing namespace here.
 */
#include "ipc/vault.h"

#include "app/app_state.h"
#include "vault/vault.h"

namespace tallowmere::ipc::vault {
namespace {

namespace area = tallowmere::vault;

Reply rows_or_reject(std::expected<OrderedJson, backend::BackendError> rows) {
  if (!rows) return reject(area::vault_error_text(rows.error()));
  return std::move(*rows);
}

Reply done_or_reject(const std::expected<void, backend::BackendError>& done) {
  if (!done) return reject(area::vault_error_text(done.error()));
  return null_reply();
}

}  // namespace

Reply vault_list(Call& call) { return rows_or_reject(area::list_sites(*call.state->backend_client)); }

Reply vault_audit(Call& call) { return rows_or_reject(area::list_audit(*call.state->backend_client)); }

Reply vault_save(Call& call) {
  // Held in a named local because the view passed below points into it and must stay valid during
  // the call.
  const auto totp = call.args.opt_string("totpSecret");
  return done_or_reject(area::save_vault_login(*call.state->backend_client, call.args.string("site"),
                                               call.args.string("username"), call.args.string("password"),
                                               totp ? std::optional<std::string_view>(*totp) : std::nullopt));
}

Reply vault_delete(Call& call) {
  return done_or_reject(area::delete_vault_login(*call.state->backend_client, call.args.string("site")));
}

Reply apply_vault_request(Call& call) {
  // The last member, the card's kind, is left unset for vault requests.
  cards::CardRef ref{call.args.string("messageId"), call.args.opt_string("sessionId"),
                     call.args.opt_string("payloadJson"), std::nullopt};
  const auto totp = call.args.opt_string("totpSecret");
  auto reply = area::apply_vault_request(*call.state->backend_client, ref, call.args.string("username"),
                                         call.args.string("password"),
                                         totp ? std::optional<std::string_view>(*totp) : std::nullopt);
  // Only a backend error rejects, and its text comes from backend_error_to_string, not
  // vault_error_text as in the other commands.
  if (!reply) return reject(backend::backend_error_to_string(reply.error()));
  OrderedJson out = OrderedJson::object();
  out["status"] = reply->status;
  // The key is present in each successful reply, null when there is no message, so the UI must
  // read it even though the command did not reject.
  out["errorMessage"] = reply->error_message ? OrderedJson(*reply->error_message) : OrderedJson(nullptr);
  return out;
}

}  // namespace tallowmere::ipc::vault
