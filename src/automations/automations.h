// The service's default automations: seeding them, finding the Daily
// Catchup job among the user's scheduled jobs and switching it, and the
// aliases of the user's roster recorded in the assistant's memory.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/mod.h"
#include "cards/cron_jobs.h"

namespace tallowmere::automations {

// The job the UI calls "daily-catchup": the first of run kind "catchup",
// else the first featured one, else none.
std::optional<cards::CronJobWire> find_daily_catchup_job(const std::vector<cards::CronJobWire>& jobs);

// POST "/v1/internal/seed-defaults" {"timezone"}: whether the service
// created the default job and the default session (true only when it said
// exactly true).
struct Seeded {
  bool cron_created = false;
  bool session_created = false;
};
std::expected<Seeded, backend::BackendError> seed_default_automations(backend::BackendClient& client,
                                                                      std::string_view timezone);

// Switches the Daily Catchup job, seeding the defaults once first when the
// user has none; false when there is still none after that.
std::expected<bool, backend::BackendError> set_daily_catchup_enabled(backend::BackendClient& client,
                                                                     std::string_view timezone, bool enabled);

// One alias of the roster: `query` on `channel` means `contact_id`.
struct AliasSeed {
  std::string query;
  std::string channel;
  std::string contact_id;
  std::string display_name;
  bool top_delegate = false;
};
// Records every seed through "/v1/tools/remember" with the access token,
// one request after the other; a contact marked top delegate also gets its
// two preferences, once per call. Only a missing sign-in is reported: the
// outcome of each request is not.
std::expected<void, backend::BackendError> seed_roster_aliases(backend::BackendClient& client,
                                                               const std::vector<AliasSeed>& seeds);

}  // namespace tallowmere::automations
