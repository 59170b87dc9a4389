#include "ipc/approval.h"

namespace tallowmere::ipc::approval {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "HUD approvals";

}  // namespace

Reply approve_action(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reject_action(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::approval
