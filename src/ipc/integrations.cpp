#include "ipc/integrations.h"

#include "app/app_state.h"
#include "cards/integration_cards.h"

namespace tallowmere::ipc::integrations {
namespace {

// Until the integration accounts are built, their commands read their
// arguments as their rows say and then answer that they are not available
// yet.
constexpr std::string_view k_feature = "Integrations";

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

cards::CardRef card_ref(const Call& call) {
  return cards::CardRef{call.args.string("messageId"), call.args.opt_string("sessionId"),
                        call.args.opt_string("payloadJson"), std::nullopt};
}

}  // namespace

Reply apply_integration_write(Call& call) {
  auto reply = cards::apply_integration_write(*call.state->backend_client, card_ref(call));
  if (!reply) return reject(backend::backend_error_to_string(reply.error()));
  OrderedJson out = OrderedJson::object();
  out["status"] = reply->status;
  out["responseStatus"] = reply->response_status;
  out["responseBody"] = text_or_null(reply->response_body);
  out["errorMessage"] = text_or_null(reply->error_message);
  return out;
}

Reply connect_integration(Call& call) {
  auto reply = cards::connect_integration(*call.state->backend_client, card_ref(call), call.args.string("secret"));
  if (!reply) return reject(backend::backend_error_to_string(reply.error()));
  OrderedJson out = OrderedJson::object();
  out["status"] = reply->status;
  out["errorMessage"] = text_or_null(reply->error_message);
  return out;
}

Reply integration_authorize_url(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integration_status(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integration_disconnect(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_authorize_url(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_status(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_disconnect(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_set_primary(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::integrations
