// The rows of the two reminder listings: local one-offs, local recurring
// reminders and the service's reminder jobs in one list by next fire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reminders/store.h"
#include "util/json.h"

namespace tallowmere::reminders {

// What a listing needs of a reminder job that the service runs.
struct ServerReminderJob {
  std::string job_id;
  std::string name;
  std::string cron_expr;
  bool enabled = false;
  std::optional<std::string> next_fire_at;  // as the service wrote it
};

// {id, title, kind, fireAt, recurrence, channel, status, sources, fireCount}
// rows: one-offs (already by fire time), then recurring ones by next fire,
// then the jobs in the service's order; the whole list then stably by the
// time its fireAt reads as, unreadable or null last.
json::OrderedJson reminder_rows(const std::vector<PendingReminder>& one_off,
                                const std::vector<RecurringReminder>& recurring,
                                const std::vector<ServerReminderJob>& jobs, std::uint64_t now);

// {id, body, channel, fireAt} of every one-off still to fire.
json::OrderedJson scheduled_reminder_rows(const std::vector<PendingReminder>& one_off);

}  // namespace tallowmere::reminders
