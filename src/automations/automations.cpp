/*
 * Sets up and switches the service's scheduled jobs and records roster aliases, all through
 * requests made with the given backend client. Switching the catchup job lists the jobs, picks
 * one, and seeds the defaults and lists again only when none is found. Seeding uses the id token,
 * while the aliases use the access token. The functions keep no state between calls.
 */
#include "automations/automations.h"

#include <set>

#include "backend/call.h"
#include "util/text.h"

namespace tallowmere::automations {
namespace {

using backend::BackendError;

// Reads a flag strictly: a reply that is no object, a missing key, the string "true" or the number
// 1 all give false.
bool is_true(const json::Json& reply, std::string_view key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Two passes, so that a catchup job wins wherever it stands: in a list of a featured job followed
// by a catchup job, the second is returned.
std::optional<cards::CronJobWire> find_daily_catchup_job(const std::vector<cards::CronJobWire>& jobs) {
  for (const auto& job : jobs) {
    if (job.run_kind == "catchup") return job;
  }
  for (const auto& job : jobs) {
    if (job.featured) return job;
  }
  return std::nullopt;
}

std::expected<Seeded, BackendError> seed_default_automations(backend::BackendClient& client,
                                                             std::string_view timezone) {
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = cards::post_service_json_with_retry(client, "/v1/internal/seed-defaults", *token,
                                                   json::Json{{"timezone", timezone}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply without these flags still counts as a success, with both reported false.
  return Seeded{is_true(*reply, "cron_created"), is_true(*reply, "session_created")};
}

std::expected<bool, BackendError> set_daily_catchup_enabled(backend::BackendClient& client, std::string_view timezone,
                                                            bool enabled) {
  auto jobs = cards::list_cron_jobs(client);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // Holds its own copy of the job, so replacing the list below does not affect it.
  auto job = find_daily_catchup_job(*jobs);
  if (!job) {
    // A failed seeding is not the end: the second listing decides.
    (void)seed_default_automations(client, timezone);
    jobs = cards::list_cron_jobs(client);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    job = find_daily_catchup_job(*jobs);
    // No job even after seeding is an answer rather than an error.
    if (!job) return false;
  }
  if (auto updated = cards::update_cron_job(client, job->job_id, enabled); !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return true;
}

std::expected<void, BackendError> seed_roster_aliases(backend::BackendClient& client,
                                                      const std::vector<AliasSeed>& seeds) {
  // One token is fetched up front and serves every request of the call.
  auto token = backend::call_bearer_token(client, "access_token");
  if (!token) return std::unexpected(std::move(token.error()));
  constexpr std::string_view k_path = "/v1/tools/remember";
  // Contacts whose top-delegate preferences were already sent in this call, by trimmed id.
  std::set<std::string, std::less<>> flagged;
  for (const auto& seed : seeds) {
    const std::string query(trim_white_space(seed.query));
    const std::string channel(trim_white_space(seed.channel));
    const std::string contact(trim_white_space(seed.contact_id));
    // A seed with any of these blank after trimming is skipped whole, its preferences included.
    // The display name may be empty and is sent untrimmed.
    if (query.empty() || channel.empty() || contact.empty()) continue;
    (void)cards::post_service_json_with_retry(client, k_path, *token,
                                              {{"action", "remember_alias"},
                                               {"query", query},
                                               {"channel", channel},
                                               {"contact_id", contact},
                                               {"display_name", seed.display_name}});
    // The first top-delegate seed of a contact decides its channel. With seeds for the same
    // contact on "email" and then "sms", both aliases are sent, but top_delegate_channel is sent
    // once, as "email".
    if (!seed.top_delegate || !flagged.insert(contact).second) continue;
    (void)cards::post_service_json_with_retry(
        client, k_path, *token,
        {{"action", "set_preference"}, {"contact_id", contact}, {"key", "is_top_delegate"}, {"value", "1"}});
    (void)cards::post_service_json_with_retry(
        client, k_path, *token,
        {{"action", "set_preference"}, {"contact_id", contact}, {"key", "top_delegate_channel"}, {"value", channel}});
  }
  return {};
}

}  // namespace tallowmere::automations
