#include "ipc/browser_handoff.h"

namespace tallowmere::ipc::browser_handoff {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Browser hand-off";

}  // namespace

Reply handoff_check(Call&) { return std::unexpected(not_available(k_feature)); }
Reply handoff_frame(Call&) { return std::unexpected(not_available(k_feature)); }
Reply handoff_input(Call&) { return std::unexpected(not_available(k_feature)); }
Reply handoff_end(Call&) { return std::unexpected(not_available(k_feature)); }
Reply handoff_status(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::browser_handoff
