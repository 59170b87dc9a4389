/*
 * Turns button presses into the start and stop of a voice turn, and ends a turn by itself after a
 * stretch of silence. A start arms a countdown, and each level at or above the threshold arms a
 * new one; an older countdown that fires finds its number outdated and does nothing. The state
 * lives in one shared block that pending timers keep alive, so they may fire after the coordinator
 * is gone. Callbacks run outside the state lock, each under a mutex of its own.
 */
#include "wearable/coordinator.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "util/log.h"

namespace tallowmere::wearable {

namespace {
constexpr std::string_view k_target = "omi";
constexpr std::chrono::milliseconds k_rearm_margin{100};
}  // namespace

// The state mutex guards the press time, the turn's start, the generation and the active flag. The
// atomic turn_active repeats the active flag for readers that do not take the lock.
struct OmiCoordinator::Shared {
  CoordinatorSettings settings;
  std::shared_ptr<Clock> clock;
  DelayTimer timer;

  std::mutex state_mutex;
  std::optional<Clock::Instant> last_press;
  std::optional<Clock::Instant> turn_start;
  std::uint64_t generation = 0;
  bool active = false;
  std::atomic<bool> turn_active{false};

  std::mutex start_mutex;
  std::function<void()> start_callback;
  std::mutex stop_mutex;
  std::function<void()> stop_callback;
  std::mutex level_mutex;
  std::function<void(float)> level_callback;

  // Taking a new number outdates every earlier countdown: if 5 is pending and this makes 6, the
  // timer for 5 returns without effect. The timer is called after the lock is released because the
  // watchdog takes the same lock.
  void arm(const std::shared_ptr<Shared>& self) {
    std::uint64_t generation_now = 0;
    {
      std::lock_guard lock(state_mutex);
      if (!active) return;
      generation_now = ++generation;
    }
    // Without a timer there is no stop on silence; the turn lasts until it is stopped or
    // abandoned.
    if (!timer) return;
    timer(settings.silence_window, [self, generation_now] { OmiCoordinator::silence_watchdog(self, generation_now); });
  }

  void stop() {
    {
      std::lock_guard lock(state_mutex);
      // The flag is tested and cleared under one lock, so when a press and the watchdog both stop
      // a turn, the stop callback runs once.
      if (!active) return;
      active = false;
      turn_start.reset();
      // Keeps a countdown of this turn from ending the next one.
      ++generation;
    }
    turn_active.store(false);
    std::lock_guard lock(stop_mutex);
    // Runs with its mutex held, so the callback must not replace itself through set_stop_callback.
    if (stop_callback) stop_callback();
  }
};

OmiCoordinator::OmiCoordinator(CoordinatorSettings settings, std::shared_ptr<Clock> clock, DelayTimer timer)
    : shared_(std::make_shared<Shared>()) {
  shared_->settings = settings;
  shared_->clock = std::move(clock);
  shared_->timer = std::move(timer);
}

void OmiCoordinator::set_start_callback(std::function<void()> callback) {
  std::lock_guard lock(shared_->start_mutex);
  shared_->start_callback = std::move(callback);
}

void OmiCoordinator::set_stop_callback(std::function<void()> callback) {
  std::lock_guard lock(shared_->stop_mutex);
  shared_->stop_callback = std::move(callback);
}

void OmiCoordinator::set_level_callback(std::function<void(float)> callback) {
  std::lock_guard lock(shared_->level_mutex);
  shared_->level_callback = std::move(callback);
}

bool OmiCoordinator::turn_active() const { return shared_->turn_active.load(); }

void OmiCoordinator::handle_button(ButtonAction action) {
  if (action == ButtonAction::DoubleTap || action == ButtonAction::Long) {
    log::debug(k_target, fmt::format("voice: reserved gesture {} — falling through to toggle (v1)", to_string(action)));
  }
  const auto now = shared_->clock->instant();
  {
    std::lock_guard lock(shared_->state_mutex);
    if (shared_->last_press) {
      // A clock reading at or before the last press counts as no time passed.
      const auto since = now > *shared_->last_press ? now - *shared_->last_press : Clock::Instant::duration::zero();
      // Counted from the last accepted action, so a storm of presses keeps
      // being ignored only for 0.4 s after the one that counted.
      if (since < shared_->settings.debounce) return;
    }
    shared_->last_press = now;
  }
  if (shared_->turn_active.load()) {
    log::info(k_target, fmt::format("voice: stop ({})", to_string(action)));
    stop_wearable_turn();
  } else {
    log::info(k_target, fmt::format("voice: start ({})", to_string(action)));
    start_wearable_turn();
  }
}

void OmiCoordinator::start_wearable_turn() {
  {
    std::lock_guard lock(shared_->state_mutex);
    // Set before arming, since arm returns at once when no turn is active.
    shared_->active = true;
    shared_->turn_start = shared_->clock->instant();
  }
  shared_->turn_active.store(true);
  arm_silence_watchdog();
  std::lock_guard lock(shared_->start_mutex);
  if (shared_->start_callback) shared_->start_callback();
}

void OmiCoordinator::stop_wearable_turn() { shared_->stop(); }

// Ends the turn as stop does but without the stop callback. True only for the call that really
// ended it.
bool OmiCoordinator::abandon_wearable_turn() {
  {
    std::lock_guard lock(shared_->state_mutex);
    if (!shared_->active) return false;
    shared_->active = false;
    shared_->turn_start.reset();
    ++shared_->generation;
  }
  shared_->turn_active.store(false);
  return true;
}

void OmiCoordinator::arm_silence_watchdog() { shared_->arm(shared_); }

void OmiCoordinator::silence_watchdog(std::shared_ptr<Shared> shared, std::uint64_t generation) {
  Clock::Instant::duration age{};
  {
    std::lock_guard lock(shared->state_mutex);
    if (!shared->active || shared->generation != generation) return;
    if (shared->turn_start) {
      const auto now = shared->clock->instant();
      age = now > *shared->turn_start ? now - *shared->turn_start : Clock::Instant::duration::zero();
    }
  }
  // A turn too young to end gets more time. With a minimum age of 2000 ms and an age of 1500 ms
  // the wait is 600 ms, margin included, and then a whole new silence window begins if a turn is
  // active.
  if (age < shared->settings.min_turn_age) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(shared->settings.min_turn_age - age) +
                      k_rearm_margin;
    if (shared->timer) shared->timer(wait, [shared] { shared->arm(shared); });
    return;
  }
  log::info(k_target, "voice: stop (silence)");
  shared->stop();
}

// The tap holds the state weakly, so keeping it does not prolong the coordinator's state; once
// that is gone, levels are dropped.
std::function<void(float)> OmiCoordinator::level_tap() const {
  return [weak = std::weak_ptr<Shared>(shared_)](float level) {
    if (auto shared = weak.lock()) OmiCoordinator(std::move(shared)).on_audio_level(level);
  };
}

void OmiCoordinator::on_audio_level(float level) {
  if (shared_->turn_active.load() && level >= shared_->settings.level_threshold) arm_silence_watchdog();
  // Levels are passed on whether or not a turn is running.
  std::lock_guard lock(shared_->level_mutex);
  if (shared_->level_callback) shared_->level_callback(level);
}

}  // namespace tallowmere::wearable
