#include "ipc/vault.h"

namespace tallowmere::ipc::vault {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "The vault";

}  // namespace

Reply vault_list(Call&) { return std::unexpected(not_available(k_feature)); }
Reply vault_save(Call&) { return std::unexpected(not_available(k_feature)); }
Reply vault_delete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply vault_audit(Call&) { return std::unexpected(not_available(k_feature)); }
Reply apply_vault_request(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::vault
