#include "ipc/auth.h"

namespace tallowmere::ipc::auth {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Sign-in";

}  // namespace

Reply login(Call&) { return std::unexpected(not_available(k_feature)); }
Reply complete_oauth(Call&) { return std::unexpected(not_available(k_feature)); }
Reply logout(Call&) { return std::unexpected(not_available(k_feature)); }
Reply current_user(Call&) { return std::unexpected(not_available(k_feature)); }
Reply is_signed_in(Call&) { return std::unexpected(not_available(k_feature)); }
Reply account_id(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::auth
