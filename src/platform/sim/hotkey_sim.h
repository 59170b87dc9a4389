// The simulated keyboard: tests and the headless driver feed it key
// transitions exactly as the machine would hand them to the hook, and the
// simulated key state (Alt, the held-key poll) follows what was fed.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/hotkey_hook.h"

namespace tallowmere::platform::sim {

class SimKeyboard final : public KeySource {
 public:
  // One transition, seen by the hook when it runs (key-down repeats
  // allowed). Returns whether it was kept from other applications.
  bool key(std::uint32_t vk, bool down);
  // The key goes up without the hook seeing it: the release that only the
  // held-key poll can find.
  void lose_release(std::uint32_t vk);
  bool escape_grabbed() const;

  std::expected<void, std::string> start(KeyHook& hook) override;
  void stop() override;
  void set_escape_grab(bool on) override;
  bool alt_down() override;
  std::optional<bool> key_down(std::uint32_t vk) override;

 private:
  mutable std::mutex mutex_;
  KeyHook* hook_ = nullptr;
  bool grabbed_ = false;
  std::bitset<256> down_;
};

// A keyboard hook over a fresh simulated keyboard.
std::unique_ptr<KeyHook> make_sim_hotkey_backend();
// The simulated keyboard under a backend, or null when it has another one.
SimKeyboard* sim_keyboard(HotkeyBackend* backend);

}  // namespace tallowmere::platform::sim
