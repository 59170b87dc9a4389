#include "ipc/settings.h"

namespace tallowmere::ipc::settings {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Account settings";

}  // namespace

Reply get_settings(Call&) { return std::unexpected(not_available(k_feature)); }
Reply update_settings(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::settings
