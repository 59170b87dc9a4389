#include "ipc/reminders.h"

namespace tallowmere::ipc::reminders {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Reminders";

}  // namespace

Reply reminders_list(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_create_one_off(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_create_recurring(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_complete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_snooze(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_edit_time(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_edit_channel(Call&) { return std::unexpected(not_available(k_feature)); }
Reply reminders_delete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply scheduled_reminders_list(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::reminders
