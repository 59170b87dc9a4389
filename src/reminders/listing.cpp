/*
 * Builds the JSON for the reminder listings from one-offs, local recurring reminders and the
 * service's jobs. Rows of all three get one shape from row(), are collected beside a numeric sort
 * key, and are ordered by the time read back from their own fireAt, so local and service times
 * compare alike. A second, smaller listing covers the one-offs that are not completed. Nothing is
 * kept between calls and the inputs stay unchanged.
 */
#include "reminders/listing.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tallowmere::reminders {
namespace {

using json::OrderedJson;

// Sort key of a row without a usable time: being the largest value, it puts the row at the end.
constexpr std::uint64_t k_last = std::numeric_limits<std::uint64_t>::max();

std::string_view row_status(ReminderStatus status) {
  switch (status) {
    case ReminderStatus::Active: return "active";
    case ReminderStatus::Snoozed: return "snoozed";
    case ReminderStatus::Completed: return "completed";
  }
  // Reached just for a value outside the enumerators, which then reads as active.
  return "active";
}

OrderedJson row(std::string_view id, std::string_view title, std::string_view kind, OrderedJson fire_at,
                OrderedJson recurrence, std::string_view channel, std::string_view status) {
  OrderedJson r = OrderedJson::object();
  r["id"] = id;
  r["title"] = title;
  r["kind"] = kind;
  r["fireAt"] = std::move(fire_at);
  r["recurrence"] = std::move(recurrence);
  r["channel"] = channel;
  r["status"] = status;
  r["sources"] = OrderedJson::array();
  r["fireCount"] = 0;
  return r;
}

// Stable, so rows with equal keys, such as several k_last ones, keep the order they came in.
void sort_by_key(std::vector<std::pair<std::uint64_t, OrderedJson>>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

OrderedJson reminder_rows(const std::vector<PendingReminder>& one_off, const std::vector<RecurringReminder>& recurring,
                          const std::vector<ServerReminderJob>& jobs, std::uint64_t now) {
  std::vector<std::pair<std::uint64_t, OrderedJson>> rows;
  rows.reserve(one_off.size() + recurring.size() + jobs.size());
  for (const auto& r : one_off) {
    // The 0 is a placeholder; the last loop sets the real key.
    rows.emplace_back(0, row(r.id, r.body, "quick", format_epoch_utc(r.fire_epoch), nullptr, r.channel,
                             row_status(r.status)));
  }

  std::vector<std::pair<std::uint64_t, OrderedJson>> local_recurring;
  for (const auto& r : recurring) {
    const auto next = next_recurring_fire(r.cron, now);
    local_recurring.emplace_back(next.value_or(k_last),
                                 row(r.id, r.body, "recurring", next ? OrderedJson(format_epoch_utc(*next)) : nullptr,
                                     r.recurrence_label, "push", "active"));
  }
  sort_by_key(local_recurring);
  for (auto& r : local_recurring) rows.push_back(std::move(r));

  for (const auto& job : jobs) {
    auto pattern = parse_recurrence_pattern(job.cron_expr);
    // A schedule the parser does not accept still gets its row, under a general label, and a
    // disabled job shows as completed.
    rows.emplace_back(0, row(job.job_id, job.name, "recurring",
                             job.next_fire_at ? OrderedJson(*job.next_fire_at) : nullptr,
                             pattern ? pattern->label : std::string("Custom schedule"), "push",
                             job.enabled ? "active" : "completed"));
  }

  // The final order goes by what each row shows as its time.
  for (auto& [key, r] : rows) {
    const auto& fire_at = r["fireAt"];
    std::optional<std::uint64_t> parsed;
    if (fire_at.is_string()) parsed = parse_rfc3339_epoch(fire_at.get_ref<const std::string&>());
    // With a one-off at 200, a job at 100 and a job whose fireAt is null, the order becomes 100,
    // 200, null.
    key = parsed.value_or(k_last);
  }
  sort_by_key(rows);
  OrderedJson out = OrderedJson::array();
  for (auto& [key, r] : rows) out.push_back(std::move(r));
  return out;
}

OrderedJson scheduled_reminder_rows(const std::vector<PendingReminder>& one_off) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : one_off) {
    // Snoozed reminders pass this test and are listed beside the active ones.
    if (r.status == ReminderStatus::Completed) continue;
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["body"] = r.body;
    o["channel"] = r.channel;
    o["fireAt"] = format_epoch_utc(r.fire_epoch);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tallowmere::reminders
