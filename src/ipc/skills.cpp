#include "ipc/skills.h"

namespace tallowmere::ipc::skills {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Skills";

}  // namespace

Reply skills_list(Call&) { return std::unexpected(not_available(k_feature)); }
Reply skills_create(Call&) { return std::unexpected(not_available(k_feature)); }
Reply skills_update(Call&) { return std::unexpected(not_available(k_feature)); }
Reply skills_delete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply skills_enable_suggestion(Call&) { return std::unexpected(not_available(k_feature)); }
Reply skills_disable_suggestion(Call&) { return std::unexpected(not_available(k_feature)); }
Reply load_skill_suggestion(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::skills
