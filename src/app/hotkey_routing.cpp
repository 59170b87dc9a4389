#include "app/hotkey_routing.h"

#include <mutex>
#include <utility>

#include "app/hud.h"
#include "app/voice_hero.h"
#include "app/voice_session.h"
#include "app/wake_probe.h"
#include "hotkeys/bindings.h"
#include "hotkeys/settings.h"
#include "ipc/events.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::app {
namespace {

constexpr std::string_view k_hotkey_target = "hotkey";
constexpr std::string_view k_app_target = "tallowmere_lib::app";

std::mutex g_timer_mutex;
HoldTimer g_timer;
// The runtime timer of the press still waiting for its hold, if any.
Runtime::TimerId g_pending_hold = 0;

void start_hold_timer(std::chrono::milliseconds delay, std::function<void()> fire) {
  HoldTimer timer;
  {
    std::lock_guard lock(g_timer_mutex);
    timer = g_timer;
  }
  if (timer) return timer(delay, std::move(fire));
  // A timer of the runtime, not a sleeping thread: a newer press, a release
  // or Escape takes the waiting one back. A hold that lasts starts its turn
  // on a thread of the runtime's own, where the turn may block as it must
  // (the turn slot's lock is held across the start, which no task of the
  // pool may do while it could park).
  const auto id = async_runtime().after(delay, [fire = std::move(fire)]() mutable {
    async_runtime().spawn_blocking("tallowmere-hotkey-hold", std::move(fire));
  });
  Runtime::TimerId superseded = 0;
  {
    std::lock_guard lock(g_timer_mutex);
    superseded = std::exchange(g_pending_hold, id);
  }
  if (superseded != 0) async_runtime().cancel(superseded);
}

void cancel_hold_timer() {
  Runtime::TimerId pending = 0;
  {
    std::lock_guard lock(g_timer_mutex);
    pending = std::exchange(g_pending_hold, 0);
  }
  if (pending != 0) async_runtime().cancel(pending);
}

// Stops the microphone of a turn that is dropped without transcription.
void stop_capture(AppState& state) {
  if (state.audio_capture) (void)state.audio_capture->stop_recording();
}

DictationTarget dictation_target(AppState& state) {
  DictationTarget target;
  auto* text = state.text_backend.get();
  if (text == nullptr) return target;
  target.focused_field = [text] { return text->classify_focused_field(); };
  target.insert_text = [text](const std::string& t) -> std::expected<platform::InsertStrategy, std::string> {
    auto inserted = text->insert_text_native(t);
    if (!inserted) return std::unexpected(inserted.error().to_string());
    return *inserted;
  };
  return target;
}

void hero_release(shell::Shell& shell, AppState& state, const platform::HotkeyEvent& event) {
  ++hero_press_generation();
  cancel_hold_timer();
  std::shared_ptr<VoiceSession> session;
  {
    auto slot = lock_turn_slot_blocking(state.current_voice_turn);
    session = std::exchange(slot.session(), nullptr);
  }
  if (!session) return;
  const auto bindings = hotkeys::hotkey_registry().snapshot();
  const std::uint64_t min_hold_ms =
      session->kind() == VoiceSessionKind::Dictation ? bindings.dictation.min_hold_ms : bindings.hero.min_hold_ms;
  if (event.held_ms < min_hold_ms) {
    log::debug(k_app_target, "hotkey release below min-hold — dropping turn",
               {{"held_ms", event.held_ms}, {"min_hold_ms", min_hold_ms}});
    stop_capture(state);
    apply_hud_state(shell, HudState::hidden());
    session.reset();
    return;
  }
  if (!state.audio_capture) return;
  const auto outcome = session->kind() == VoiceSessionKind::Dictation
                           ? session->release(*state.audio_capture, dictation_target(state))
                           : session->release(*state.audio_capture);
  session.reset();
  log::info(k_app_target, "voice turn finished", {{"outcome", outcome.describe()}});
}

}  // namespace

std::atomic<std::uint64_t>& hero_press_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void set_hold_timer(HoldTimer timer) {
  std::lock_guard lock(g_timer_mutex);
  g_timer = std::move(timer);
}

json::OrderedJson hotkey_event_payload(const platform::HotkeyEvent& event) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["role"] = platform::to_string(event.role);
  payload["phase"] = platform::to_string(event.phase);
  payload["heldMs"] = event.held_ms;
  payload["altHeld"] = event.alt_held;
  return payload;
}

VoiceTurnSlot::Guard lock_turn_slot_blocking(VoiceTurnSlot& slot) { return slot.lock(); }

void begin_hero_turn_on_hold(shell::Shell& shell, std::optional<std::uint64_t> generation) {
  auto state = shell.app_state();
  if (!state) return;
  auto slot = lock_turn_slot_blocking(state->current_voice_turn);
  if (generation && hero_press_generation().load() != *generation) return;
  log::info(k_hotkey_target, "hero turn: begin (hotkey held)");
  if (auto previous = std::exchange(slot.session(), nullptr)) {
    // The recorder is the previous turn's until it is stopped; the new turn
    // could not start on it.
    stop_capture(*state);
    previous.reset();
  }
  auto session = start_voice_turn(shell, *state);
  // A failed start has shown its error in the HUD already.
  if (session) slot.session() = std::move(*session);
}

void on_hotkey_event(shell::Shell& shell, const platform::HotkeyEvent& event) {
  log::debug(k_hotkey_target, "hotkey event", {{"event", event.debug()}});
  trigger_wake_probe(shell, false);
  ipc::emit_to_all(shell, ipc::events::k_hotkey, hotkey_event_payload(event));
  auto state = shell.app_state();
  if (!state) return;
  if (state->approval_showing.load() || event.role == platform::HotkeyRole::Dictation) return;

  if (event.phase == platform::HotkeyPhase::Release) return hero_release(shell, *state, event);
  if (!hotkeys::local_hotkey_settings().hud_debounce_enabled()) {
    // Checked against the counter too, so that a release racing the start
    // (from another thread) still finds and ends the turn.
    return begin_hero_turn_on_hold(shell, hero_press_generation().load());
  }
  const auto generation = ++hero_press_generation();
  shell::Shell* target = &shell;
  start_hold_timer(k_hero_hold, [target, generation] {
    if (hero_press_generation().load() == generation) begin_hero_turn_on_hold(*target, generation);
  });
}

void on_escape(shell::Shell& shell) {
  log::debug(k_hotkey_target, "escape → hud cancel");
  ++hero_press_generation();
  cancel_hold_timer();
  if (auto flag = live_transcribe_stop_slot().get()) flag->store(true);
  std::shared_ptr<VoiceSession> session;
  if (auto state = shell.app_state()) {
    {
      auto slot = lock_turn_slot_blocking(state->current_voice_turn);
      session = std::exchange(slot.session(), nullptr);
    }
    if (session) {
      log::info(k_app_target, "voice turn cancelled by escape — not transcribing or routing");
      stop_capture(*state);
    }
  }
  apply_hud_state(shell, HudState::hidden());
  session.reset();
  ipc::emit_to_all(shell, ipc::events::k_hud_cancel, json::OrderedJson(nullptr));
}

std::expected<void, std::string> start_hotkeys(shell::Shell& shell, AppState& state) {
  if (!state.hotkey_backend) return {};
  hotkeys::restore_bindings(*state.hotkey_backend, hotkeys::hotkey_registry(), hotkeys::hotkeys_json_path());
  shell::Shell* target = &shell;
  if (auto started =
          state.hotkey_backend->start_hotkey_hook([target](const platform::HotkeyEvent& e) { on_hotkey_event(*target, e); });
      !started) {
    return std::unexpected(started.error().to_string());
  }
  if (auto escape = state.hotkey_backend->set_escape_handler([target] { on_escape(*target); }); !escape) {
    return std::unexpected(escape.error().to_string());
  }
  return {};
}

}  // namespace tallowmere::app
