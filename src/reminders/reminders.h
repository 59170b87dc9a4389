// Local reminders: the store, the alarm of every armed reminder, the
// "Reminder" notification when one goes off, and the changes the reminder
// commands and approved cards make. One instance lives as long as the
// program (AppState holds it).
//
// Timers are never cancelled: every entry carries a generation, every alarm
// the generation it was set with, and an alarm whose entry is gone or has
// moved on does nothing when it goes off.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wall_alarm.h"
#include "reminders/scheduler.h"
#include "reminders/store.h"
#include "util/clock.h"

namespace tallowmere::reminders {

// The fixed texts the commands answer with.
namespace texts {
inline constexpr std::string_view k_needs_title = "Reminder needs a title.";
inline constexpr std::string_view k_unreadable_time = "Couldn't read the reminder time.";
inline constexpr std::string_view k_in_the_past = "That time is already in the past.";
inline constexpr std::string_view k_unreadable_new_time = "Couldn't read the new reminder time.";
inline constexpr std::string_view k_unsupported_pattern = "Unsupported recurrence pattern.";
inline constexpr std::string_view k_no_next_fire = "Couldn't project the next fire time.";
inline constexpr std::string_view k_push_only = "Windows reminders can only be delivered as a push notification.";
}  // namespace texts

class Reminders final : public ReminderScheduler, public std::enable_shared_from_this<Reminders> {
 public:
  // Shows one desktop notification; the error text is logged.
  using Notify = std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)>;
  // Runs work away from the alarm thread (the runtime's pool).
  using Spawn = std::function<void(std::function<void()>)>;

  struct Options {
    std::filesystem::path file = default_reminders_file();
    std::shared_ptr<Clock> clock;                  // the system clock when null
    std::shared_ptr<platform::WallAlarms> alarms;  // the machine's when null
  };

  static std::shared_ptr<Reminders> create(Options options);

  // Where notifications go and where fired reminders are handled. Until
  // this is called a reminder that goes off is handled on the alarm thread
  // and its notification only logged.
  void connect(Notify notify, Spawn spawn);

  // Fills the store from its file and arms every entry; once, at start-up.
  void restore();

  // ReminderScheduler: a one-off "push" reminder from an approved card.
  std::expected<bool, std::string> schedule(std::string_view title, std::string_view when_iso) override;

  // reminders_create_one_off: false (nothing stored) for a channel other
  // than "push"; the title is checked first whatever the channel.
  std::expected<bool, std::string> create_one_off(std::string_view title, std::string_view fire_at,
                                                  std::string_view channel);
  // A local recurring "push" reminder from a five-field pattern.
  std::expected<void, std::string> create_recurring(std::string_view title, std::string_view cron_expr);
  // Moves a one-off (Active for an edit, Snoozed for a snooze). An unknown
  // id changes nothing and is not an error.
  std::expected<void, std::string> reschedule(std::string_view id, std::string_view fire_at, ReminderStatus status);
  std::expected<void, std::string> edit_channel(std::string_view id, std::string_view channel);

  // Whether the id named a local reminder; false means it is the id of a
  // job on the service.
  bool complete_local(std::string_view id);
  bool delete_local(std::string_view id);

  // Every one-off (completed ones too), by fire time; equal times by id.
  std::vector<PendingReminder> snapshot_one_off();
  std::vector<RecurringReminder> snapshot_recurring();

  std::uint64_t now() const;
  ReminderStore& store() { return store_; }

 private:
  explicit Reminders(Options options);

  struct Due {
    bool recurring = false;
    std::string id;
    std::uint64_t generation = 0;
  };

  void create_one_off_at(std::string_view text, std::uint64_t fire_epoch);
  void arm_one_off(const std::string& id, std::uint64_t generation);
  void arm_recurring(const std::string& id, std::uint64_t generation, std::uint64_t fire);
  void on_alarm(Due due);
  void drain();
  void fire_batch(std::vector<Due> batch);
  void show(std::string_view body);

  ReminderStore store_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<platform::WallAlarms> alarms_;

  std::mutex hooks_mutex_;
  Notify notify_;
  Spawn spawn_;

  // Alarms that went off and wait for the one drain task, so that many
  // reminders due together share one write of the file.
  std::mutex due_mutex_;
  std::vector<Due> due_;
  bool draining_ = false;
};

}  // namespace tallowmere::reminders
