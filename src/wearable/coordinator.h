// When a wearable voice turn starts and stops. Every accepted button action
// (0.4 s apart at least) toggles the turn; a turn also stops once it is 4 s
// old and has been quiet for 1.5 s; a disconnection abandons it. The work of
// a start or a stop is the callbacks'.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/clock.h"
#include "wearable/gatt.h"

namespace tallowmere::wearable {

struct CoordinatorSettings {
  std::chrono::milliseconds silence_window{1500};
  std::chrono::milliseconds min_turn_age{4000};
  std::chrono::milliseconds debounce{400};
  // On the 0-to-1 level scale of the audio bridge (-47.5 dBFS).
  float level_threshold = 0.05f;
};

// Runs `task` once after `delay` (the asynchronous runtime's timer; a
// virtual one in tests).
using DelayTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// Copies share one turn.
class OmiCoordinator {
 public:
  OmiCoordinator(CoordinatorSettings settings, std::shared_ptr<Clock> clock, DelayTimer timer);

  // Run with the slot's lock held, on the thread that starts or stops the
  // turn (a stop blocks that thread for the final transcription).
  void set_start_callback(std::function<void()> callback);
  void set_stop_callback(std::function<void()> callback);
  // Where on_audio_level passes every level on.
  void set_level_callback(std::function<void(float)> callback);

  void handle_button(ButtonAction action);
  void stop_wearable_turn();
  // Ends the turn without either callback; whether one was running.
  bool abandon_wearable_turn();
  void arm_silence_watchdog();
  // The level tap: a loud block re-arms the watchdog of a running turn.
  void on_audio_level(float level);
  // on_audio_level for a holder that this coordinator's own callbacks keep
  // alive (the audio bridge): it does not keep the coordinator, so the two
  // never hold each other, and does nothing once the coordinator is gone.
  std::function<void(float)> level_tap() const;
  bool turn_active() const;

 private:
  struct Shared;
  explicit OmiCoordinator(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void start_wearable_turn();
  static void silence_watchdog(std::shared_ptr<Shared> shared, std::uint64_t generation);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tallowmere::wearable
