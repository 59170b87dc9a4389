#include "ipc/integrations.h"

namespace tallowmere::ipc::integrations {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Integrations";

}  // namespace

Reply apply_integration_write(Call&) { return std::unexpected(not_available(k_feature)); }
Reply connect_integration(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integration_authorize_url(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integration_status(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integration_disconnect(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_authorize_url(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_status(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_disconnect(Call&) { return std::unexpected(not_available(k_feature)); }
Reply integrations_set_primary(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::integrations
