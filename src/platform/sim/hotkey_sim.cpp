#include "platform/sim/hotkey_sim.h"

#include <chrono>

namespace tallowmere::platform::sim {
namespace {

constexpr std::uint32_t k_vk_menu = 18;
constexpr std::uint32_t k_vk_lmenu = 164;

}  // namespace

bool SimKeyboard::key(std::uint32_t vk, bool down) {
  // One transition at a time, like the machine's one hook thread.
  std::lock_guard lock(mutex_);
  bool swallowed = false;
  if (hook_ != nullptr) {
    // The Alt state the hook reads is the one before this transition, as a
    // machine reports it while the transition is still being delivered.
    const bool alt = down_[k_vk_menu] || down_[k_vk_lmenu] || down_[k_vk_rmenu];
    swallowed = hook_->hook_key(vk, down, std::chrono::steady_clock::now(), alt);
  }
  if (vk < down_.size()) down_[vk] = down;
  return swallowed;
}

void SimKeyboard::lose_release(std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  if (vk < down_.size()) down_[vk] = false;
}

bool SimKeyboard::escape_grabbed() const {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

std::expected<void, std::string> SimKeyboard::start(KeyHook& hook) {
  std::lock_guard lock(mutex_);
  hook_ = &hook;
  grabbed_ = hook.escape_intercepted();
  return {};
}

void SimKeyboard::stop() {
  std::lock_guard lock(mutex_);
  hook_ = nullptr;
  grabbed_ = false;
}

void SimKeyboard::set_escape_grab(bool on) {
  std::lock_guard lock(mutex_);
  grabbed_ = on;
}

bool SimKeyboard::alt_down() {
  std::lock_guard lock(mutex_);
  return down_[k_vk_menu] || down_[k_vk_lmenu] || down_[k_vk_rmenu];
}

std::optional<bool> SimKeyboard::key_down(std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  if (vk >= down_.size()) return false;
  return down_[vk];
}

std::unique_ptr<KeyHook> make_sim_hotkey_backend() { return std::make_unique<KeyHook>(std::make_unique<SimKeyboard>()); }

SimKeyboard* sim_keyboard(HotkeyBackend* backend) {
  auto* hook = dynamic_cast<KeyHook*>(backend);
  return hook ? dynamic_cast<SimKeyboard*>(&hook->source()) : nullptr;
}

}  // namespace tallowmere::platform::sim
