#include "ipc/catchup.h"

namespace tallowmere::ipc::catchup {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Drafts and catch-up";

}  // namespace

Reply pick_reply_target(Call&) { return std::unexpected(not_available(k_feature)); }
Reply dismiss_reply_target(Call&) { return std::unexpected(not_available(k_feature)); }
Reply edit_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply regenerate_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply send_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply dismiss_catchup_draft(Call&) { return std::unexpected(not_available(k_feature)); }
Reply create_catchup_suppression(Call&) { return std::unexpected(not_available(k_feature)); }
Reply list_catchup_suppressions(Call&) { return std::unexpected(not_available(k_feature)); }
Reply delete_catchup_suppression(Call&) { return std::unexpected(not_available(k_feature)); }
Reply fetch_mail_thread(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::catchup
