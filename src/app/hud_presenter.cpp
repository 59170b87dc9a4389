#include "app/hud_presenter.h"

#include <mutex>

#include "app/app_state.h"
#include "ipc/events.h"
#include "shell/shell.h"

namespace tallowmere::app {
namespace {

class PlainHudPresenter final : public HudPresenter {
 public:
  void apply_hud_state(shell::Shell& shell, const HudState& state) override {
    if (state.tag == HudState::Tag::Hidden) {
      (void)shell.hide_window(shell::k_hud_window);
    } else {
      (void)shell.show_window(shell::k_hud_window);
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
