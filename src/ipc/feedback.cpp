#include "ipc/feedback.h"

namespace tallowmere::ipc::feedback {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Feedback";

}  // namespace

Reply submit_feedback(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::feedback
