/*
 * Runs the integration commands through the backend client and shapes the results for the pages.
 * Two families stand side by side: the integration_ commands accept a provider that
 * parse_integration_provider knows and name no account, while the integrations_ commands accept
 * any name that passes the path check, and some also take an account. In both, the provider is
 * checked before the service is called, so a bad name costs no request. The card commands identify
 * their card through card_ref instead.
 */
#include "ipc/integrations.h"

#include "app/app_state.h"
#include "cards/integration_cards.h"
#include "contacts/resolver.h"
#include "integrations/accounts.h"
#include "util/text.h"

namespace tallowmere::ipc::integrations {
namespace {

namespace integrations_area = tallowmere::integrations;

// The multi-account commands take any provider the service's path syntax
// allows, trimmed.
std::expected<std::string, std::string> provider_arg(const Call& call) {
  const std::string name = call.args.string("provider");
  auto segment = integrations_area::check_provider_segment(name);
  // The error text is built from the name as it was sent, not from a trimmed form.
  if (!segment) return std::unexpected(integrations_area::unknown_provider_text(name));
  return std::move(*segment);
}

// A missing text becomes JSON null, so its key stays in the reply; an empty text stays an empty
// string.
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The kind is left empty, as the two card commands here take none. Session and payload stay empty
// when the page leaves them out.
cards::CardRef card_ref(const Call& call) {
  return cards::CardRef{call.args.string("messageId"), call.args.opt_string("sessionId"),
                        call.args.opt_string("payloadJson"), std::nullopt};
}

}  // namespace

// Rejects only when the call itself failed. A write that came back with an error message still
// resolves, and the page has to read errorMessage to learn of it.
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

Reply integration_status(Call& call) {
  const std::string name = call.args.string("provider");
  auto provider = backend::parse_integration_provider(name);
  if (!provider) return reject(integrations_area::unknown_provider_text(name));
  // The service gets the name as the page sent it; the parsed provider is needed for the view
  // below.
  auto status = integrations_area::fetch_integration_status(*call.state->backend_client, name);
  if (!status) return reject(backend::backend_error_to_string(status.error()));
  return integrations_area::integration_status_view(*provider, *status);
}

Reply integration_disconnect(Call& call) {
  const std::string name = call.args.string("provider");
  if (!backend::parse_integration_provider(name)) return reject(integrations_area::unknown_provider_text(name));
  auto done = integrations_area::disconnect_integration(*call.state->backend_client, name, std::nullopt);
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

Reply integration_authorize_url(Call& call) {
  const std::string name = call.args.string("provider");
  if (!backend::parse_integration_provider(name)) return reject(integrations_area::unknown_provider_text(name));
  // No connect id and no added account: integrations_authorize_url is the command that takes
  // these.
  auto url = integrations_area::build_authorize_url(*call.state->backend_client, name, std::nullopt, false);
  if (!url) return reject(backend::backend_error_to_string(url.error()));
  return OrderedJson(*url);
}

Reply integrations_status(Call& call) {
  auto provider = provider_arg(call);
  if (!provider) return reject(provider.error());
  auto status = integrations_area::fetch_integration_status(*call.state->backend_client, *provider);
  if (!status) return reject(backend::backend_error_to_string(status.error()));
  // Handed over unchanged: the document is the service's.
  auto ordered = json::parse_strict_ordered(json::dump(*status));
  // The "decode: " prefix tells a failed conversion apart from an error the service call returned.
  if (!ordered) return reject("decode: " + ordered.error());
  return std::move(*ordered);
}

Reply integrations_disconnect(Call& call) {
  auto provider = provider_arg(call);
  if (!provider) return reject(provider.error());
  const auto account = call.args.opt_string("account");
  auto done = integrations_area::disconnect_integration(*call.state->backend_client, *provider, account);
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  // The account's people go with it; this never fails the command.
  if (account && !trim_white_space(*account).empty()) {
    contacts::delete_account_contacts_after_disconnect(trim_white_space(*account));
  }
  return null_reply();
}

Reply integrations_set_primary(Call& call) {
  auto provider = provider_arg(call);
  if (!provider) return reject(provider.error());
  auto done =
      integrations_area::set_primary_integration(*call.state->backend_client, *provider, call.args.string("accountKey"));
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

Reply integrations_authorize_url(Call& call) {
  auto provider = provider_arg(call);
  if (!provider) return reject(provider.error());
  // A missing addAccount counts as false, and a missing connectId is passed on as absent.
  auto url = integrations_area::build_authorize_url(*call.state->backend_client, *provider,
                                                    call.args.opt_string("connectId"),
                                                    call.args.opt_boolean("addAccount").value_or(false));
  if (!url) return reject(backend::backend_error_to_string(url.error()));
  return OrderedJson(*url);
}

}  // namespace tallowmere::ipc::integrations
