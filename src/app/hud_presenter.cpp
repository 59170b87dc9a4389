#include "app/hud_presenter.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "app/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "shell/shell.h"

namespace tallowmere::app {
namespace {

// Transient HUD states (a routed turn, an error, a finished dictation) hide
// by themselves after this long, unless a newer state came meanwhile.
constexpr std::chrono::milliseconds k_hud_hide_after{2500};
std::atomic<std::uint64_t> g_hud_generation{0};

bool hides_by_itself(HudState::Tag tag) {
  return tag == HudState::Tag::Routed || tag == HudState::Tag::Error || tag == HudState::Tag::DictationInserted ||
         tag == HudState::Tag::DictationCopied;
}

class PlainHudPresenter final : public HudPresenter {
 public:
  void apply_hud_state(shell::Shell& shell, const HudState& state) override {
    const std::uint64_t generation = ++g_hud_generation;
    if (state.tag == HudState::Tag::Hidden) {
      (void)shell.hide_window(shell::k_hud_window);
    } else {
      (void)shell.show_window(shell::k_hud_window);
      if (hides_by_itself(state.tag)) {
        // The page keeps the state it was told about; only the window goes,
        // and with it the reason to hold Escape back.
        ipc::async_runtime().after(k_hud_hide_after, [shell = &shell, alive = shell.lifetime(), generation] {
          auto live = alive.lock();
          if (!live || g_hud_generation.load() != generation) return;
          (void)shell->hide_window(shell::k_hud_window);
          intercept_escape_for(*shell, HudState::hidden());
        });
      }
    }
    intercept_escape_for(shell, state);
    ipc::emit_to_all(shell, ipc::events::k_hud_state, state.to_json());
  }
};

std::mutex g_mutex;
std::shared_ptr<HudPresenter> g_presenter;

std::shared_ptr<HudPresenter> presenter() {
  std::lock_guard lock(g_mutex);
  if (!g_presenter) g_presenter = std::make_shared<PlainHudPresenter>();
  return g_presenter;
}

}  // namespace

void set_hud_presenter(std::shared_ptr<HudPresenter> replacement) {
  std::lock_guard lock(g_mutex);
  g_presenter = std::move(replacement);
}

void apply_hud_state(shell::Shell& shell, const HudState& state) { presenter()->apply_hud_state(shell, state); }

void intercept_escape_for(shell::Shell& shell, const HudState& state) {
  auto app_state = shell.app_state();
  if (app_state && app_state->hotkey_backend) {
    app_state->hotkey_backend->set_escape_intercept(state.tag != HudState::Tag::Hidden);
  }
}

}  // namespace tallowmere::app
