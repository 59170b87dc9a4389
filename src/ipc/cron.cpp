/*
 * Answers the scheduled-job commands by running one service call each and turning its result into
 * a reply. with_client supplies the backend client or rejects when there is none, and done maps a
 * result without a value to null or to the error's text. Checks that need no service, such as
 * those on a new job's name and schedule or on the alias seeds, run before with_client, so bad
 * input is refused even when no service is configured.
 */
#include "ipc/cron.h"

#include "app/app_state.h"
#include "automations/automations.h"
#include "backend/mod.h"
#include "cards/cron_jobs.h"
#include "ipc/arg_records.h"
#include "reminders/time.h"
#include "util/text.h"

namespace tallowmere::ipc::cron {
namespace {

using backend::BackendError;

// Runs one body on the service client and answers with its value, or with
// the error's text.
template <class Body>
Reply with_client(Call& call, Body&& body) {
  // A borrowed pointer, owned by the application state, which the dispatcher supplies only for
  // State::Required rows. The body runs before this function returns, so the callers' lambdas may
  // capture their locals and the Call by reference.
  auto* client = call.state->backend_client.get();
  if (client == nullptr) return reject(backend::backend_error_to_string(BackendError::not_configured()));
  return body(*client);
}

Reply done(std::expected<void, BackendError> result) {
  if (!result) return reject(backend::backend_error_to_string(result.error()));
  return null_reply();
}

// Fields of a schedule: runs of characters between Unicode white space.
std::size_t field_count(std::string_view text) {
  // Counts fields without judging their contents: " 0 9  * * 1 " gives 5, since leading, doubled
  // and trailing white space add nothing. A field ends where trimming the rest of the text would
  // shorten it.
  std::size_t fields = 0;
  while (true) {
    text = trim_white_space_start(text);
    if (text.empty()) return fields;
    ++fields;
    // Skip the field: up to the next white space.
    std::size_t end = 0;
    while (end < text.size() && trim_white_space_start(text.substr(end)).size() == text.size() - end) ++end;
    // The text was just trimmed and is not empty, so end is at least 1; each pass shortens the
    // text and the loop must finish.
    text.remove_prefix(end);
  }
}

OrderedJson row(const cards::CronJobWire& job) {
  // Absent values are written as null instead of being left out, so every row has the same keys.
  auto text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["id"] = job.job_id;
  out["name"] = job.name;
  out["cronExpr"] = job.cron_expr;
  out["timezone"] = job.timezone;
  out["prompt"] = job.prompt;
  out["enabled"] = job.enabled;
  out["sessionId"] = job.session_id;
  out["lastRunAt"] = text(job.last_run_at);
  out["lastStatus"] = text(job.last_status);
  out["lastRunResult"] = text(job.last_run_result);
  out["lastRunError"] = text(job.last_run_error);
  out["createdAt"] = job.created_at;
  out["featured"] = job.featured;
  out["runKind"] = text(job.run_kind);
  out["nextFireAt"] = text(job.next_fire_at);
  out["customized"] = job.customized;
  return out;
}

}  // namespace

Reply cron_list(Call& call) {
  // The return type is spelled out because the branches return different types, a rejection and a
  // JSON value, from which none could be deduced.
  return with_client(call, [](backend::BackendClient& client) -> Reply {
    auto jobs = cards::list_cron_jobs(client);
    if (!jobs) return reject(backend::backend_error_to_string(jobs.error()));
    OrderedJson rows = OrderedJson::array();
    for (const auto& job : *jobs) rows.push_back(row(job));
    return rows;
  });
}

Reply cron_create(Call& call) {
  const std::string name(trim_white_space(call.args.string("name")));
  if (name.empty()) return reject("The scheduled job needs a name.");
  const std::string cron_expr = call.args.string("cronExpr");
  // Exactly five fields pass: "0 9 * * 1" is accepted, while "0 9 * *" with four and "@daily" with
  // one are refused. Outer white space does not affect the count and is trimmed off when the job
  // is created.
  if (field_count(cron_expr) != 5) return reject("That schedule isn't valid.");
  std::string timezone(trim_white_space(call.args.string("timezone")));
  // A blank time zone falls back to UTC, whereas a blank name was refused above; a blank prompt is
  // passed on as empty.
  if (timezone.empty()) timezone = "UTC";
  const std::string prompt(trim_white_space(call.args.string("prompt")));
  const bool enabled = call.args.boolean("enabled");
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    auto id = cards::create_cron_job(client, name, trim_white_space(cron_expr), timezone, prompt, enabled);
    if (!id) return reject(backend::backend_error_to_string(id.error()));
    return OrderedJson(*id);
  });
}

// Replaces the definition's texts only; the enabled flag is not among them and is changed through
// cron_set_enabled.
Reply cron_update(Call& call) {
  return with_client(call, [&](backend::BackendClient& client) {
    return done(cards::update_cron_job_definition(client, call.args.string("jobId"), call.args.string("name"),
                                                  call.args.string("cronExpr"), call.args.string("timezone"),
                                                  call.args.string("prompt")));
  });
}

Reply cron_set_enabled(Call& call) {
  return with_client(call, [&](backend::BackendClient& client) {
    return done(cards::update_cron_job(client, call.args.string("jobId"), call.args.boolean("enabled")));
  });
}

Reply cron_delete(Call& call) {
  return with_client(call,
                     [&](backend::BackendClient& client) { return done(cards::delete_cron_job(client, call.args.string("jobId"))); });
}

Reply cron_run_now(Call& call) {
  return with_client(call,
                     [&](backend::BackendClient& client) { return done(cards::run_cron_job_now(client, call.args.string("jobId"))); });
}

Reply cron_reset(Call& call) {
  return with_client(call, [&](backend::BackendClient& client) {
    return done(cards::reset_cron_job(client, call.args.string("jobId"), call.args.string("timezone")));
  });
}

Reply seed_defaults(Call& call) {
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    auto seeded = automations::seed_default_automations(client, call.args.string("timezone"));
    if (!seeded) return reject(backend::backend_error_to_string(seeded.error()));
    // On success the UI gets null; any value the seeding returned is not passed on.
    return null_reply();
  });
}

Reply set_automation_enabled(Call& call) {
  const std::string id = call.args.string("automationId");
  // Both names the UI uses mean the Daily Catchup job; any other is no error.
  if (id != "daily-catchup" && id != "inbox-zero") return null_reply();
  // An unknown id has already been answered with null, without needing a client. From here the id
  // no longer matters, as both names switch the same job.
  return with_client(call, [&](backend::BackendClient& client) -> Reply {
    // The time zone is the machine's own, not an argument from the UI as in seed_defaults.
    auto found = automations::set_daily_catchup_enabled(client, reminders::local_timezone_name(),
                                                        call.args.boolean("enabled"));
    if (!found) return reject(backend::backend_error_to_string(found.error()));
    // The request itself succeeded but reported false, meaning there was no job to switch; this is
    // kept apart from a service error so the UI gets a clearer message.
    if (!*found) return reject("Daily Catchup hasn't been provisioned yet.");
    return null_reply();
  });
}

Reply seed_roster_aliases(Call& call) {
  auto read = read_roster_alias_seeds(call.args.json("seeds"));
  // One unreadable list refuses the whole command before anything is sent.
  if (!read) return reject(std::move(read.error()));
  std::vector<automations::AliasSeed> seeds;
  seeds.reserve(read->size());
  // The strings are moved into the automation type, so the list that was read is spent after this
  // loop.
  for (auto& s : *read) {
    seeds.push_back({std::move(s.query), std::move(s.channel), std::move(s.contact_id), std::move(s.display_name),
                     s.top_tallowmere});
  }
  return with_client(call, [&](backend::BackendClient& client) {
    return done(automations::seed_roster_aliases(client, seeds));
  });
}

}  // namespace tallowmere::ipc::cron
