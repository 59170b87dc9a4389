#include "support/routes.h"

#include "support/routes_account.h"
#include "support/routes_attachments.h"
#include "support/routes_auth.h"
#include "support/routes_billing.h"
#include "support/routes_cards.h"
#include "support/routes_catchup.h"
#include "support/routes_chat.h"
#include "support/routes_client_logs.h"
#include "support/routes_contacts.h"
#include "support/routes_dictation.h"
#include "support/routes_google.h"
#include "support/routes_handoff.h"
#include "support/routes_integrations.h"
#include "support/routes_vault.h"
#include "support/routes_releases.h"
#include "support/routes_send.h"
#include "support/routes_slack.h"
#include "support/routes_models.h"

namespace tallowmere::test {

const std::vector<RouteFamily>& route_families() {
  // One line per family. The auth family comes first: the others look up
  // the tokens it issued.
  static const std::vector<RouteFamily> families = {
      {"auth", &install_auth_routes},
      {"account", &install_account_routes},
      {"models", &install_model_routes},
      {"chat", &install_chat_routes},
      {"cards", &install_card_routes},  // after chat: it serves "/chat/skills" before chat's catch-all
      {"attachments", &install_attachment_routes},
      {"client_logs", &install_client_log_routes},
      {"contacts", &install_contacts_routes},
      {"releases", &install_release_routes},
      {"billing", &install_billing_routes},
      {"dictation", &install_dictation_routes},  // after chat: exact paths before chat's catch-all
      {"google", &install_google_routes},  // the integration proxy and Google's stand-in
      {"integrations", &install_integration_routes},
      {"vault", &install_vault_routes},  // after chat: it serves "/chat/vault" before chat's catch-all
      {"handoff", &install_handoff_routes},  // after chat: it serves "/chat/approvals/…" before chat's catch-all
      {"catchup", &install_catchup_routes},  // after chat: exact paths before chat's catch-all
      {"slack", &install_slack_routes},
      {"send", &install_send_routes},    // the delivery of drafted replies
  };
  return families;
}

void install_route_families(RouteWorld& world) {
  for (const auto& family : route_families()) family.install(world);
}

}  // namespace tallowmere::test
