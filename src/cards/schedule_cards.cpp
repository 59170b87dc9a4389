// Reminder and scheduled-job cards: both put something on the user's
// schedule, a reminder locally (or as a calendar event), a job on the
// service.
#include <vector>

#include <fmt/format.h>

#include "cards/calendar_event.h"
#include "cards/cron_jobs.h"
#include "cards/executor.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

// The 15-minute event a calendar reminder becomes. It names no account, so
// the event goes to the primary Google account.
Json reminder_event(std::string_view message, std::string_view when) {
  Json event = Json::object();
  event["title"] = fmt::format("Reminder: {}", message);
  event["startIso"] = when;
  event["endIso"] = parse_when_iso(when).value_or(std::string(when));
  event["description"] = "Reminder scheduled by Kelu.";
  event["attendees"] = Json::array();
  return event;
}

// Splits at runs of white space.
std::size_t count_fields(std::string_view text) {
  // Counts the steps from blank to non-blank, so leading, trailing and repeated spaces add
  // nothing: "0 9  * * 1-5" gives 5.
  std::size_t fields = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < text.size();) {
    // One character at a time: white space is decided per code point.
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte of a UTF-8 character tells its length: 0xC3 starts two bytes, 0xE3 three, 0xF0
    // four. Taking single bytes would miss white space that is encoded in several.
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    const std::string_view ch = text.substr(i, length);
    const bool blank = trim_white_space(ch).empty();
    if (!blank && !in_field) ++fields;
    in_field = !blank;
    // substr shortens a character cut off at the end of the text, so the step uses the real size.
    // It is at least 1, and the loop always ends.
    i += ch.size();
  }
  return fields;
}

}  // namespace

// The channel picks the route: the local scheduler, a calendar event, or a failure text. Time and
// message are required for all of them and are checked first.
CardStatus execute_reminder_card(Approval& a) {
  const std::string when = payload_trimmed(a.payload, "whenIso");
  const std::string message = payload_trimmed(a.payload, "message");
  std::string channel = payload_str(a.payload, "channel");
  // Only blankness is judged on the trimmed text. The channel itself is compared as stored, so "
  // push" is an unknown channel.
  if (trim_white_space(channel).empty()) channel = "push";
  if (when.empty() || message.empty()) return card_failed(a.payload, "Missing when or message.");

  if (channel == "push" || channel == "apple_reminders") {
    if (!a.scheduler) return card_failed(a.payload, "Reminders aren't available right now.");
    auto scheduled = a.scheduler->schedule(message, when);
    // Two kinds of refusal: an error brings its own text for the card, while a plain false has
    // none and gets the general one below.
    if (!scheduled) return card_failed(a.payload, scheduled.error());
    if (!*scheduled) return card_failed(a.payload, "Couldn't schedule the reminder.");
    return card_applied(a.payload);
  }
  if (channel == "calendar") {
    // The event is a separate payload, not the card's. A failure is recorded in the event, so its
    // text has to be carried over to the card by hand.
    Json event = reminder_event(message, when);
    if (create_calendar_event(a.client, event) == CardStatus::applied) return card_applied(a.payload);
    auto error = event.find("errorMessage");
    if (error != event.end() && error->is_string()) return card_failed(a.payload, error->get<std::string>());
    return card_failed(a.payload, "Calendar create failed.");
  }
  if (channel == "imessage") return card_failed(a.payload, "iMessage reminders aren't supported on Windows.");
  return card_failed(a.payload, fmt::format("Unknown reminder channel '{}'.", channel));
}

CardStatus execute_cron_card(Approval& a) {
  const std::string name = payload_trimmed(a.payload, "name");
  const std::string schedule = payload_trimmed(a.payload, "schedule");
  const std::string prompt = payload_trimmed(a.payload, "prompt");
  std::string timezone = payload_trimmed(a.payload, "timezone");
  // The default goes into the request only; the card's own timezone is not filled in.
  if (timezone.empty()) timezone = "UTC";
  const std::string target = payload_trimmed(a.payload, "targetJobId");
  if (name.empty() || schedule.empty() || prompt.empty()) {
    return card_failed(a.payload, "Need a name, schedule, and prompt.");
  }
  // Checks the number of fields, not their values: "0 9 * * *" passes, "@daily" has one field and
  // fails before any request.
  if (count_fields(schedule) != 5) return card_failed(a.payload, fmt::format("'{}' isn't a valid schedule.", schedule));

  std::expected<std::string, BackendError> job_id;
  // A target job id means changing that job; without one a new job is made. Both branches set
  // job_id, so the result is handled once below.
  if (!target.empty()) {
    auto updated = update_cron_job_definition(a.client, target, name, schedule, timezone, prompt);
    if (updated) job_id = target;
    else job_id = std::unexpected(std::move(updated.error()));
  } else {
    job_id = create_cron_job(a.client, name, schedule, timezone, prompt, true);
  }
  if (!job_id) return card_failed(a.payload, fmt::format("Couldn't save: {}", backend::backend_error_to_string(job_id.error())));
  // Stored for both routes, so an applied card names its job whether it was created or changed.
  a.payload["jobId"] = *job_id;
  return card_applied(a.payload);
}

}  // namespace tallowmere::cards
