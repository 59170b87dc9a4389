// One "tallowmere-alarms" thread and a timerfd on CLOCK_REALTIME set to the
// earliest alarm as an absolute time. The real-time clock keeps counting
// through a suspend, so the timer expires on resume; TFD_TIMER_CANCEL_ON_SET
// wakes the thread when the clock is set, and the due alarms are read again
// against the new time. An eventfd wakes it for an earlier alarm.
#include "platform/wall_alarm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/background.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::platform {
namespace {

std::uint64_t wall_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

class TimerfdAlarms final : public WallAlarms {
 public:
  TimerfdAlarms() {
    timer_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (timer_ < 0 || wake_ < 0) {
      log::error("tallowmere_lib", "wall alarms unavailable", {{"errno", std::to_string(errno)}});
      return;
    }
  }

  ~TimerfdAlarms() override {
    stop();
    if (timer_ >= 0) ::close(timer_);
    if (wake_ >= 0) ::close(wake_);
  }

  void at(std::uint64_t unix_seconds, Task task) override {
    bool earliest = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      // The thread starts with the first alarm: a process that sets none
      // never has it.
      if (!thread_.joinable() && timer_ >= 0 && wake_ >= 0) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error& e) {
          log::error("tallowmere_lib", "wall alarms unavailable", {{"error", e.what()}});
          return;
        }
      }
      earliest = alarms_.empty() || unix_seconds < alarms_.begin()->first;
      alarms_.emplace(unix_seconds, std::move(task));
    }
    // Only a new earliest alarm moves the timer; restoring many reminders
    // then costs one wake-up, not one per reminder.
    const std::uint64_t one = 1;
    if (earliest && wake_ >= 0) [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Ends the thread; alarms not yet due are dropped, and later ones too.
  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      alarms_.clear();
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (thread.get_id() == std::this_thread::get_id()) {
      // Stopped by one of its own tasks: the loop leaves once it returns.
      util::join_later(std::move(thread));
    } else {
      thread.join();
    }
  }

 private:
  // Arms the timer for the earliest alarm, or disarms it.
  void arm_locked() {
    itimerspec spec{};
    if (!alarms_.empty()) {
      const std::uint64_t when = alarms_.begin()->first;
      constexpr auto k_max = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
      spec.it_value.tv_sec = static_cast<time_t>(when == 0 ? 1 : (when > k_max ? k_max : when));
    }
    // A time already past expires at once; EINVAL cannot happen for these
    // values, and a failure leaves the thread to the wake-ups of at().
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
  }

  void loop() {
    set_thread_name("tallowmere-alarms");
    for (;;) {
      std::multimap<std::uint64_t, Task> due;
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        const std::uint64_t now = wall_now();
        auto end = alarms_.upper_bound(now);
        due.insert(std::make_move_iterator(alarms_.begin()), std::make_move_iterator(end));
        alarms_.erase(alarms_.begin(), end);
        arm_locked();
      }
      for (auto& [when, task] : due) task();
      if (!due.empty()) continue;

      pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      std::uint64_t count = 0;
      // ECANCELED here means the clock was set: the loop reads it again.
      if (fds[0].revents != 0) [[maybe_unused]] auto n = ::read(timer_, &count, sizeof count);
      if (fds[1].revents != 0) [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }
  }

  int timer_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  bool stopped_ = false;
  std::thread thread_;
  std::multimap<std::uint64_t, Task> alarms_;
};

std::shared_ptr<TimerfdAlarms>& system_alarms() {
  // Never destroyed: its thread is ended by stop_system_wall_alarms, and a
  // late caller still finds an object that drops what it is given.
  static auto* alarms = new std::shared_ptr<TimerfdAlarms>(std::make_shared<TimerfdAlarms>());
  return *alarms;
}

}  // namespace

std::shared_ptr<WallAlarms> system_wall_alarms() { return system_alarms(); }

void stop_system_wall_alarms() { system_alarms()->stop(); }

}  // namespace tallowmere::platform
