#include "ipc/instance.h"

namespace tallowmere::ipc::instance {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "The assistant instance";

}  // namespace

Reply instance_current(Call&) { return std::unexpected(not_available(k_feature)); }
Reply instance_provision(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::instance
