#include "ipc/tasks.h"

namespace tallowmere::ipc::tasks {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Tasks";

}  // namespace

Reply external_tasks_assigned(Call&) { return std::unexpected(not_available(k_feature)); }
Reply external_task_complete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply mark_task_complete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reopen_task(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_personal_task_complete(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::tasks
