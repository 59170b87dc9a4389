/*
 * Puts two kinds of reminder behind one set of commands: those held by the local Reminders object
 * and the recurring jobs the service runs. Each command first gets the Reminders object and
 * rejects without it. Creating a recurring reminder picks the side by channel. Completing and
 * deleting try the local side first and take an id it does not handle for a service job, while
 * snoozing and editing stay local. Listing merges both sides and still answers when the service
 * cannot be reached.
 */
#include "ipc/reminders.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "backend/mod.h"
#include "cards/cron_jobs.h"
#include "reminders/listing.h"
#include "reminders/reminders.h"
#include "reminders/time.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::ipc::reminders {
namespace {

namespace local = tallowmere::reminders;
using backend::BackendError;

constexpr std::string_view k_target = "tallowmere_lib::ipc::reminders";

// Some of these commands take no AppState through their row; the reminders
// are reached through the application handle all the same.
std::shared_ptr<local::Reminders> reminders_of(Call& call) {
  auto state = call.state ? call.state : call.shell.app_state();
  return state ? state->reminders : nullptr;
}

Reply no_state() { return reject("state not managed"); }

Reply done(std::expected<void, std::string> result) {
  if (!result) return reject(std::move(result.error()));
  return null_reply();
}

Reply service_done(std::expected<void, BackendError> result) {
  if (!result) return reject(backend::backend_error_to_string(result.error()));
  return null_reply();
}

// Runs body with the client, or returns not_configured without calling it. The error stays a
// BackendError, so the caller does the wording.
std::expected<void, BackendError> with_client(Call& call, auto&& body) {
  auto* client = call.state ? call.state->backend_client.get() : nullptr;
  if (client == nullptr) return std::unexpected(BackendError::not_configured());
  return body(*client);
}

// A recurring reminder on a channel other than "push" is a job the service
// runs; its prompt tells the assistant where to deliver it.
Reply create_server_reminder(Call& call, std::string_view title, std::string_view cron_expr,
                             std::string_view channel) {
  // Counts the starts of runs of non-space characters, so leading, doubled and trailing spaces do
  // not matter: " 0 9  * * 1" has 5 fields, while "0 9 * *" has 4 and is rejected. The values
  // inside the fields are not looked at here.
  std::size_t fields = 0;
  bool in_field = false;
  for (char c : cron_expr) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_field) ++fields;
    in_field = !space;
  }
  if (fields != 5) return reject("That schedule isn't valid.");
  std::string prompt = fmt::format("Remind the user: {}\nUse channel: {}.", title, channel);
  auto created = with_client(call, [&](backend::BackendClient& client) -> std::expected<void, BackendError> {
    auto id = cards::create_cron_job(client, title, trim_white_space(cron_expr), local::local_timezone_name(), prompt,
                                     true);
    if (!id) return std::unexpected(std::move(id.error()));
    return {};
  });
  if (!created) return reject(backend::backend_error_to_string(created.error()));
  return OrderedJson(true);
}

}  // namespace

Reply reminders_list(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  auto one_off = reminders->snapshot_one_off();
  auto recurring = reminders->snapshot_recurring();
  // Read once, so the rows are built against a single moment.
  const std::uint64_t now = reminders->now();

  std::vector<local::ServerReminderJob> jobs;
  auto listed = [&]() -> std::expected<std::vector<cards::CronJobWire>, BackendError> {
    auto* client = call.state->backend_client.get();
    if (client == nullptr) return std::unexpected(BackendError::not_configured());
    return cards::list_cron_jobs(*client);
  }();
  // A failed listing is logged and jobs stays empty, so the page still gets its local reminders.
  if (!listed) {
    log::warn(k_target, "reminders_list: cron list failed (continuing)",
              {{"error", backend::backend_error_to_string(listed.error())}});
  } else {
    for (auto& job : *listed) {
      // Jobs of another run kind are skipped. The strings of the rest are moved out, so listed
      // must not be read after this loop.
      if (job.run_kind != "reminder") continue;
      jobs.push_back({std::move(job.job_id), std::move(job.name), std::move(job.cron_expr), job.enabled,
                      std::move(job.next_fire_at)});
    }
  }
  return local::reminder_rows(one_off, recurring, jobs, now);
}

Reply scheduled_reminders_list(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  return local::scheduled_reminder_rows(reminders->snapshot_one_off());
}

Reply reminders_create_one_off(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  auto created =
      reminders->create_one_off(call.args.string("title"), call.args.string("fireAt"), call.args.string("channel"));
  if (!created) return reject(std::move(created.error()));
  return OrderedJson(*created);
}

Reply reminders_create_recurring(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  const std::string title = call.args.string("title");
  const std::string cron_expr = call.args.string("cronExpr");
  const std::string channel = call.args.string("channel");
  // A view into title, which therefore has to stay alive and unchanged until the command ends.
  const std::string_view trimmed = trim_white_space(title);
  if (trimmed.empty()) return reject(std::string(local::texts::k_needs_title));
  // The channel decides who runs the reminder: "push" is kept locally and needs no client, and a
  // channel other than "push" or "imessage" becomes a service job.
  if (channel == "push") {
    if (auto created = reminders->create_recurring(trimmed, cron_expr); !created) return reject(created.error());
    return OrderedJson(true);
  }
  if (channel == "imessage") return OrderedJson(false);
  return create_server_reminder(call, trimmed, cron_expr, channel);
}

Reply reminders_complete(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  const std::string id = call.args.string("id");
  // True means the local side has handled the id and the work is done. Otherwise the id is taken
  // for a service job, which is updated rather than deleted.
  if (reminders->complete_local(id)) return null_reply();
  return service_done(with_client(call, [&](auto& client) { return cards::update_cron_job(client, id, false); }));
}

Reply reminders_snooze(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  // There is no fallback to the service here: when the local side cannot reschedule the id, its
  // error is the reply.
  return done(reminders->reschedule(call.args.string("id"), call.args.string("fireAt"), local::ReminderStatus::Snoozed));
}

Reply reminders_edit_time(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  // The same call as for a snooze, but the reminder is given the status Active.
  return done(reminders->reschedule(call.args.string("id"), call.args.string("fireAt"), local::ReminderStatus::Active));
}

Reply reminders_edit_channel(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  return done(reminders->edit_channel(call.args.string("id"), call.args.string("channel")));
}

Reply reminders_delete(Call& call) {
  auto reminders = reminders_of(call);
  if (!reminders) return no_state();
  const std::string id = call.args.string("id");
  // Local first, as in reminders_complete, so a missing client matters only for an id that is not
  // handled locally.
  if (reminders->delete_local(id)) return null_reply();
  return service_done(with_client(call, [&](auto& client) { return cards::delete_cron_job(client, id); }));
}

}  // namespace tallowmere::ipc::reminders
