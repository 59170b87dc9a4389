#include "ipc/cron.h"

namespace tallowmere::ipc::cron {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Scheduled jobs";

}  // namespace

Reply cron_list(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cron_create(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cron_set_enabled(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cron_delete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cron_run_now(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cron_update(Call&) { return std::unexpected(not_available(k_feature)); }
Reply cron_reset(Call&) { return std::unexpected(not_available(k_feature)); }
Reply seed_defaults(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_automation_enabled(Call&) { return std::unexpected(not_available(k_feature)); }
Reply seed_roster_aliases(Call&) { return std::unexpected(not_available(k_feature)); }

}  // namespace tallowmere::ipc::cron
