#include "ipc/voice_profile.h"

namespace tallowmere::ipc::voice_profile {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "The writing profile";

}  // namespace

Reply voice_profile_rebuild(Call&) { return std::unexpected(not_available(k_feature)); }
Reply voice_profile_set_override(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::voice_profile
