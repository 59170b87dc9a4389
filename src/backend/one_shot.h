// A one-shot channel whose receiver waits with a deadline on a Clock.
//
// Dropping the last reference to the Sender closes the channel: the
// receiver then learns that no value will ever come (how a newer sign-in
// tells an older one that it was superseded). A value that has arrived
// always wins over a deadline that has passed.
//
// The wait checks the clock at least every 100 ms of real time, so a test
// that moves a VirtualClock past the deadline sees the receiver give up
// promptly without anyone sleeping. A receiver in a fiber of the runtime
// holds no thread while it waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/background.h"
#include "util/clock.h"
#include "util/fiber.h"

namespace tallowmere::backend {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::shared_ptr<fiber::Parker> waiter;  // of the receiver, while it waits
    std::optional<T> value;
    bool closed = false;

    void wake(std::unique_lock<std::mutex>& lock) {
      std::shared_ptr<fiber::Parker> parker = waiter;
      lock.unlock();
      if (parker) parker->unpark();
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Sender() { close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Delivers the value unless one was delivered or the channel closed.
    void send(T value) {
      std::unique_lock lock(state_->mutex);
      if (state_->closed || state_->value) return;
      state_->value = std::move(value);
      state_->wake(lock);
    }

   private:
    void close() {
      std::unique_lock lock(state_->mutex);
      state_->closed = true;
      state_->wake(lock);
    }
    std::shared_ptr<State> state_;
  };

  enum class Result { Value, Closed, TimedOut };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Waits for the value, the closing of the channel or the deadline,
    // whichever comes first; a value present at any check wins.
    Result wait_until(Clock& clock, Clock::Instant deadline, std::optional<T>& out) {
      auto parker = fiber::Parker::current();
      std::unique_lock lock(state_->mutex);
      state_->waiter = parker;
      while (true) {
        if (state_->value) {
          out = std::move(state_->value);
          state_->value.reset();
          state_->closed = true;
          return Result::Value;
        }
        if (state_->closed) return Result::Closed;
        const auto now = clock.instant();
        // Nobody is left to wait for at the program's end.
        if (now >= deadline || util::process_ending()) return Result::TimedOut;
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const auto slice = std::min<std::chrono::milliseconds>(remaining, std::chrono::milliseconds(100)) +
                           std::chrono::milliseconds(1);
        lock.unlock();
        parker->park_until(std::chrono::steady_clock::now() + slice);
        lock.lock();
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  // S is Sender or a class derived from it that inherits its constructor.
  template <class S = Sender>
  static std::pair<std::shared_ptr<S>, Receiver> make() {
    auto state = std::make_shared<State>();
    return {std::make_shared<S>(state), Receiver(state)};
  }
};

}  // namespace tallowmere::backend
