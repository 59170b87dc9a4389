#include "util/clock.h"

#include "util/fiber.h"

namespace tallowmere {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::int64_t Clock::unix_seconds() const {
  // floor, not truncation: a time before 1970 still reads as the second it lies in.
  return floor<seconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::unix_millis() const {
  return floor<milliseconds>(now().time_since_epoch()).count();
}

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::Instant SystemClock::instant() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(milliseconds d) { fiber::sleep_for(d); }

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// The monotonic reading starts far from the steady clock's epoch so that code
// subtracting a grace period from instant() never lands before zero.
VirtualClock::VirtualClock(WallTime start)
    : wall_(start), mono_(Instant{} + std::chrono::hours{24 * 365}) {}

Clock::WallTime VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::Instant VirtualClock::instant() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void VirtualClock::sleep_for(milliseconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  if (d > milliseconds::zero()) {
    wall_ += d;
    mono_ += d;
  }
}

void VirtualClock::advance(milliseconds d) {
  // The monotonic clock never goes back; a negative step is ignored. Use set()
  // to move the wall clock backwards.
  if (d <= milliseconds::zero()) return;
  std::lock_guard lock(mutex_);
  wall_ += d;
  mono_ += d;
}

void VirtualClock::set(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::vector<milliseconds> VirtualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace tallowmere
