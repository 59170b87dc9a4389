#include "ipc/proposals.h"

namespace tallowmere::ipc::proposals {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Cards";

}  // namespace

Reply apply_proposal(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reject_proposal(Call&) { return std::unexpected(not_available(k_feature)); }
Reply update_proposal_body(Call&) { return std::unexpected(not_available(k_feature)); }
Reply save_skill(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_email_from_account(Call&) { return std::unexpected(not_available(k_feature)); }
Reply gmail_signature(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::proposals
