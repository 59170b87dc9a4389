// The local reminder store: one-off and recurring reminders in two maps,
// each behind its own lock, mirrored after every change to
// "reminders.json". The maps are ordered by id, so the file that a store
// writes, restores and writes again is the same to the byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reminders/time.h"

namespace tallowmere::reminders {

enum class ReminderStatus : std::uint8_t { Active, Snoozed, Completed };

std::string_view status_name(ReminderStatus status);  // "Active", "Snoozed", "Completed"

struct PendingReminder {
  std::string id;  // "reminder-<uuid>"
  std::string body;
  std::string channel;
  std::uint64_t fire_epoch = 0;
  std::uint64_t generation = 0;
  ReminderStatus status = ReminderStatus::Active;
  bool operator==(const PendingReminder&) const = default;
};

struct RecurringReminder {
  std::string id;  // "reminder-recurring-<uuid>"
  std::string body;
  RecurringCron cron;
  std::string recurrence_label;
  std::uint64_t generation = 0;
  bool operator==(const RecurringReminder&) const = default;
};

struct ReminderDisk {
  std::vector<PendingReminder> one_off;
  std::vector<RecurringReminder> recurring;
};

// Compact JSON with the keys in declared order; never fails (invalid UTF-8
// in a text is replaced).
std::string serialize_reminders(const ReminderDisk& disk);
// The file's reader: every field required, unknown keys skipped, duplicate
// keys and anything after the root refused. The error names the first fault.
std::expected<ReminderDisk, std::string> parse_reminders(std::string_view text);

// <data>/com.tallowmere/reminders/reminders.json; below the private
// temporary folder when no data folder can be found.
std::filesystem::path default_reminders_file();

using OneOffMap = std::map<std::string, PendingReminder, std::less<>>;
using RecurringMap = std::map<std::string, RecurringReminder, std::less<>>;

class ReminderStore {
 public:
  explicit ReminderStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Runs `fn` with the map under its lock. Never hold one while taking the
  // other, and never call persist() or arm a timer from inside.
  template <class F>
  decltype(auto) with_one_off(F&& fn) {
    std::lock_guard lock(one_off_mutex_);
    return fn(one_off_);
  }
  template <class F>
  decltype(auto) with_recurring(F&& fn) {
    std::lock_guard lock(recurring_mutex_);
    return fn(recurring_);
  }

  // Writes both maps (without completed one-offs) to the file. Callers that
  // run at once share one write: when this returns, the file holds every
  // change made before the call. Failures are logged, never returned.
  void persist();

  // Reads the file. A missing file is an empty store; a file that cannot be
  // read as reminders is moved aside to "reminders.json.bad-<seconds>" (so
  // the next write cannot destroy what the user had) and also gives an
  // empty store. `now` names the set-aside copy.
  ReminderDisk load(std::uint64_t now);

 private:
  std::filesystem::path file_;
  std::mutex one_off_mutex_;
  OneOffMap one_off_;
  std::mutex recurring_mutex_;
  RecurringMap recurring_;

  // Group commit of persist(): a change asks for a version; one writer at a
  // time writes a snapshot that covers every version asked for before it.
  std::mutex write_mutex_;
  std::mutex version_mutex_;
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace tallowmere::reminders
