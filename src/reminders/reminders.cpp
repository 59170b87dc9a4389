/*
 * Keeps local reminders in the store and turns their alarms into notifications. A change goes into
 * the store, is persisted, and then arms an alarm carrying the entry's id and generation. When
 * alarms go off, on_alarm() queues them and starts one drain task, which takes the queue in
 * batches and lets fire_batch() compare each alarm with the store before showing anything.
 * One-offs leave the store as they fire, while recurring ones are armed again. The store, the
 * queue and the hooks are each entered separately, and the hooks are called with no lock of this
 * class held.
 */
#include "reminders/reminders.h"

#include <algorithm>

#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::reminders {
namespace {

constexpr std::string_view k_target = "tallowmere_lib::ipc::reminders";
constexpr std::string_view k_title = "Reminder";

// Gives a bare unexpected, which converts to both result types used here, expected<bool> and
// expected<void>.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, because the alarms get hold of it through weak_from_this().
std::shared_ptr<Reminders> Reminders::create(Options options) {
  return std::shared_ptr<Reminders>(new Reminders(std::move(options)));
}

Reminders::Reminders(Options options)
    : store_(std::move(options.file)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      alarms_(options.alarms ? std::move(options.alarms) : platform::system_wall_alarms()) {}

void Reminders::connect(Notify notify, Spawn spawn) {
  std::lock_guard lock(hooks_mutex_);
  notify_ = std::move(notify);
  spawn_ = std::move(spawn);
}

std::uint64_t Reminders::now() const { return static_cast<std::uint64_t>(unix_now_secs(*clock_)); }

void Reminders::restore() {
  ReminderDisk disk = store_.load(now());
  // Entries go in first and are armed once each afterwards: a file that
  // names one id twice must still give one timer, never two.
  store_.with_one_off([&](OneOffMap& map) {
    for (auto& r : disk.one_off) {
      // Completed one-offs are dropped here, so they last in the listings until the next start at
      // most.
      if (r.channel != "push" || r.status == ReminderStatus::Completed) continue;
      std::string id = r.id;
      // For an id named twice, the later entry in the file replaces the earlier one.
      map.insert_or_assign(std::move(id), std::move(r));
    }
  });
  store_.with_recurring([&](RecurringMap& map) {
    for (auto& r : disk.recurring) {
      std::string id = r.id;
      map.insert_or_assign(std::move(id), std::move(r));
    }
  });
  // Works on a snapshot because arm_one_off() enters the store again itself. A one-off whose time
  // passed while the program was not running is armed too, and the alarm then runs at once.
  for (const auto& r : snapshot_one_off()) arm_one_off(r.id, r.generation);
  const std::uint64_t at = now();
  for (const auto& r : snapshot_recurring()) {
    // A recurring reminder with no next time stays in the store and in the listings, but gets no
    // alarm.
    if (auto next = next_recurring_fire(r.cron, at)) arm_recurring(r.id, r.generation, *next);
  }
}

std::expected<bool, std::string> Reminders::schedule(std::string_view title, std::string_view when_iso) {
  const std::string_view text = trim_white_space(title);
  if (text.empty()) return fail(texts::k_needs_title);
  const auto fire = parse_rfc3339_epoch(when_iso);
  if (!fire) return fail(texts::k_unreadable_time);
  // A time equal to the present second counts as past.
  if (*fire <= now()) return fail(texts::k_in_the_past);
  create_one_off_at(text, *fire);
  return true;
}

std::expected<bool, std::string> Reminders::create_one_off(std::string_view title, std::string_view fire_at,
                                                           std::string_view channel) {
  if (trim_white_space(title).empty()) return fail(texts::k_needs_title);
  // Answered before the time is read, so an unreadable time goes unreported for another channel.
  if (channel != "push") return false;
  return schedule(title, fire_at);
}

std::expected<void, std::string> Reminders::create_recurring(std::string_view title, std::string_view cron_expr) {
  const std::string_view text = trim_white_space(title);
  if (text.empty()) return fail(texts::k_needs_title);
  auto pattern = parse_recurrence_pattern(cron_expr);
  if (!pattern) return fail(texts::k_unsupported_pattern);
  // The next time is worked out before anything is stored, so a pattern that yields none leaves no
  // entry behind.
  const auto next = next_recurring_fire(pattern->cron, now());
  if (!next) return fail(texts::k_no_next_fire);
  const std::string id = "reminder-recurring-" + uuid_v4();
  const std::uint64_t generation = store_.with_recurring([&](RecurringMap& map) {
    auto it = map.find(id);
    // A new id starts at generation 0; replacing an entry counts on from the old one, which makes
    // the alarms of that entry stale.
    const std::uint64_t g = it == map.end() ? 0 : it->second.generation + 1;
    map.insert_or_assign(id, RecurringReminder{id, std::string(text), pattern->cron, pattern->label, g});
    return g;
  });
  store_.persist();
  arm_recurring(id, generation, *next);
  return {};
}

void Reminders::create_one_off_at(std::string_view text, std::uint64_t fire_epoch) {
  const std::string id = "reminder-" + uuid_v4();
  const std::uint64_t generation = store_.with_one_off([&](OneOffMap& map) {
    auto it = map.find(id);
    const std::uint64_t g = it == map.end() ? 0 : it->second.generation + 1;
    map.insert_or_assign(id, PendingReminder{id, std::string(text), "push", fire_epoch, g, ReminderStatus::Active});
    return g;
  });
  store_.persist();
  arm_one_off(id, generation);
}

std::expected<void, std::string> Reminders::reschedule(std::string_view id, std::string_view fire_at,
                                                       ReminderStatus status) {
  const auto fire = parse_rfc3339_epoch(fire_at);
  if (!fire) return fail(texts::k_unreadable_new_time);
  if (*fire <= now()) return fail(texts::k_in_the_past);
  const std::optional<std::uint64_t> generation =
      store_.with_one_off([&](OneOffMap& map) -> std::optional<std::uint64_t> {
        auto it = map.find(id);
        if (it == map.end()) return std::nullopt;
        it->second.fire_epoch = *fire;
        // Retires the alarm already set: if it carries generation 0 and the entry moves to 1, it
        // no longer matches in fire_batch(). Without this step the reminder would go off at the
        // old time.
        it->second.generation += 1;
        it->second.status = status;
        return it->second.generation;
      });
  if (!generation) return {};
  store_.persist();
  arm_one_off(std::string(id), *generation);
  return {};
}

std::expected<void, std::string> Reminders::edit_channel(std::string_view id, std::string_view channel) {
  if (channel != "push") return fail(texts::k_push_only);
  // The generation stays as it is, since the fire time does not change and the alarm already set
  // must remain valid.
  const bool found = store_.with_one_off([&](OneOffMap& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    it->second.channel = std::string(channel);
    return true;
  });
  if (found) store_.persist();
  return {};
}

bool Reminders::complete_local(std::string_view id) {
  const bool completed = store_.with_one_off([&](OneOffMap& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    // The entry stays in the map for the listings, and its alarm stays set; fire_batch() skips it
    // by this status.
    it->second.status = ReminderStatus::Completed;
    return true;
  });
  if (completed) {
    store_.persist();
    return true;
  }
  // A local recurring reminder cannot be completed; it keeps firing.
  return store_.with_recurring([&](RecurringMap& map) { return map.contains(id); });
}

bool Reminders::delete_local(std::string_view id) {
  const bool one_off = store_.with_one_off([&](OneOffMap& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    map.erase(it);
    return true;
  });
  // Both maps are tried whatever the first one gave. Alarms still set for the id find no entry
  // later and do nothing.
  const bool recurring = store_.with_recurring([&](RecurringMap& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    map.erase(it);
    return true;
  });
  if (!one_off && !recurring) return false;
  store_.persist();
  return true;
}

std::vector<PendingReminder> Reminders::snapshot_one_off() {
  return store_.with_one_off([](const OneOffMap& map) {
    std::vector<PendingReminder> out;
    out.reserve(map.size());
    for (const auto& [id, r] : map) out.push_back(r);
    std::stable_sort(out.begin(), out.end(),
                     [](const PendingReminder& a, const PendingReminder& b) { return a.fire_epoch < b.fire_epoch; });
    return out;
  });
}

std::vector<RecurringReminder> Reminders::snapshot_recurring() {
  return store_.with_recurring([](const RecurringMap& map) {
    std::vector<RecurringReminder> out;
    out.reserve(map.size());
    for (const auto& [id, r] : map) out.push_back(r);
    return out;
  });
}

void Reminders::arm_one_off(const std::string& id, std::uint64_t generation) {
  const std::optional<std::uint64_t> fire =
      store_.with_one_off([&](const OneOffMap& map) -> std::optional<std::uint64_t> {
        auto it = map.find(id);
        // The entry may have been moved or deleted since the caller's store step. Whoever moved it
        // arms the new generation, so nothing is left to do here.
        if (it == map.end() || it->second.generation != generation) return std::nullopt;
        return it->second.fire_epoch;
      });
  if (!fire) return;
  // A weak pointer, so that a pending alarm does not keep the object alive; once it is destroyed
  // the alarm does nothing.
  std::weak_ptr<Reminders> self = weak_from_this();
  alarms_->at(*fire, [self, due = Due{false, id, generation}]() mutable {
    if (auto reminders = self.lock()) reminders->on_alarm(std::move(due));
  });
}

// Takes the fire time from the caller and does not look at the store; a stale generation is caught
// when the alarm goes off.
void Reminders::arm_recurring(const std::string& id, std::uint64_t generation, std::uint64_t fire) {
  std::weak_ptr<Reminders> self = weak_from_this();
  alarms_->at(fire, [self, due = Due{true, id, generation}]() mutable {
    if (auto reminders = self.lock()) reminders->on_alarm(std::move(due));
  });
}

void Reminders::on_alarm(Due due) {
  {
    std::lock_guard lock(due_mutex_);
    due_.push_back(std::move(due));
    // A drain is already under way and will pick up the entry just queued.
    if (draining_) return;
    draining_ = true;
  }
  // The hook is copied and the lock released before the call: run directly, the task reaches
  // show(), which locks hooks_mutex_ again and would deadlock on it.
  Spawn spawn;
  {
    std::lock_guard lock(hooks_mutex_);
    spawn = spawn_;
  }
  std::weak_ptr<Reminders> self = weak_from_this();
  auto task = [self] {
    if (auto reminders = self.lock()) reminders->drain();
  };
  if (spawn) {
    spawn(std::move(task));
  } else {
    task();
  }
}

void Reminders::drain() {
  for (;;) {
    std::vector<Due> batch;
    {
      std::lock_guard lock(due_mutex_);
      if (due_.empty()) {
        // Cleared under the same lock as the check for an empty queue. Otherwise an alarm could
        // queue its entry in between, see a drain still running and leave, and the entry would
        // wait until another alarm came.
        draining_ = false;
        return;
      }
      batch.swap(due_);
    }
    fire_batch(std::move(batch));
  }
}

void Reminders::fire_batch(std::vector<Due> batch) {
  // One-offs: checked and removed under one hold of the lock, so that a
  // move, completion or deletion made at the same moment either comes first
  // (and the alarm does nothing) or finds the entry gone.
  std::vector<std::string> fired;
  store_.with_one_off([&](OneOffMap& map) {
    for (const auto& due : batch) {
      if (due.recurring) continue;
      auto it = map.find(due.id);
      if (it == map.end() || it->second.generation != due.generation ||
          it->second.status == ReminderStatus::Completed) {
        continue;
      }
      // Moving the body out is fine because the entry is erased next. A second alarm in the batch
      // for the same id then finds nothing.
      fired.push_back(std::move(it->second.body));
      map.erase(it);
    }
  });
  // One write covers all one-offs of the batch, and it comes before the notifications, which can
  // be slow or fail.
  if (!fired.empty()) store_.persist();
  for (const auto& body : fired) show(body);

  for (const auto& due : batch) {
    if (!due.recurring) continue;
    std::optional<std::string> body;
    std::optional<std::uint64_t> next;
    store_.with_recurring([&](const RecurringMap& map) {
      auto it = map.find(due.id);
      if (it == map.end() || it->second.generation != due.generation) return;
      body = it->second.body;
      // Counted from now, not from the time that was due, so missed rounds are not made up: a
      // daily nine o'clock reminder due on Monday but handled on Wednesday at ten shows once and
      // is next set for Thursday.
      next = next_recurring_fire(it->second.cron, now());
    });
    if (!body) continue;
    show(*body);
    // Keeps the same generation, so deleting the reminder in the meantime still silences this
    // alarm.
    if (next) arm_recurring(due.id, due.generation, *next);
  }
}

void Reminders::show(std::string_view body) {
  Notify notify;
  {
    std::lock_guard lock(hooks_mutex_);
    notify = notify_;
  }
  // Without a notifier the result is an error like a failed one. Either is just logged: a one-off
  // is already out of the store by now and is not tried again.
  auto shown = notify ? notify(k_title, body) : std::expected<void, std::string>(std::unexpected("no notifier"));
  if (!shown) log::warn(k_target, "reminder notification failed to show", {{"error", shown.error()}});
}

}  // namespace tallowmere::reminders
