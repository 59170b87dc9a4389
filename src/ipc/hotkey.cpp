/*
 * Turns key-binding, capture, debounce and practice commands into calls on the hotkey backend, the
 * hotkey registry and the local settings. Bindings are read from and changed through the same
 * registry. A captured key and a changed debounce setting reach the pages as events sent through
 * the shell, not in a reply.
 */
#include "ipc/hotkey.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/voice_hero.h"
#include "hotkeys/bindings.h"
#include "hotkeys/settings.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "util/log.h"

namespace tallowmere::ipc::hotkey {

Reply get_bindings(Call&) { return hotkeys::to_json(hotkeys::hotkey_registry().snapshot()); }

Reply set_binding(Call& call) {
  // The dispatcher has checked both arguments already.
  const auto role = hotkeys::role_from_name(call.args.json("role").get_ref<const std::string&>());
  auto binding = hotkeys::read_key_binding(call.args.json("binding"));
  if (!role || !binding) return reject("invalid key binding");
  auto set = hotkeys::set_binding(*call.state->hotkey_backend, hotkeys::hotkey_registry(), *role, *binding,
                                  hotkeys::hotkeys_json_path());
  if (!set) return reject(set.error());
  return null_reply();
}

Reply arm_hotkey_capture(Call& call) {
  shell::Shell* shell = &call.shell;
  // The captured key arrives in this callback. It holds the shell's address rather than the call,
  // so it does not depend on the call outliving the command; the shell must outlive the capture.
  auto armed = call.state->hotkey_backend->arm_key_capture([shell](std::uint32_t vk) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["vk"] = vk;
    emit_to_all(*shell, events::k_hotkey_capture, payload);
  });
  if (!armed) return reject(armed.error().to_string());
  return null_reply();
}

Reply cancel_hotkey_capture(Call& call) {
  if (auto cancelled = call.state->hotkey_backend->cancel_key_capture(); !cancelled) {
    return reject(cancelled.error().to_string());
  }
  return null_reply();
}

Reply get_hud_debounce_enabled(Call&) { return OrderedJson(hotkeys::local_hotkey_settings().hud_debounce_enabled()); }

Reply set_hud_debounce_enabled(Call& call) {
  const bool enabled = call.args.boolean("enabled");
  hotkeys::local_hotkey_settings().set_hud_debounce_enabled(enabled);
  // Stored first, then announced, so a page that reads the setting again on this event gets the
  // new value.
  emit_to_all(call.shell, events::k_hud_debounce_changed, OrderedJson(enabled));
  return null_reply();
}

Reply dom_hotkey(Call& call) {
  auto state = call.shell.app_state();
  // Without state or a backend the key is dropped, and the returned null is the answer, as the
  // responder has not been taken yet.
  if (!state || !state->hotkey_backend) return null_reply();
  // The key's callbacks may run a whole hero release (the final
  // transcription): on a thread of its own, and the command answers once
  // they have returned.
  auto responder = call.take_responder();
  // Read before the thread starts: the lambda copies both values and does not touch the call.
  const auto vk = call.args.u32("vk");
  const bool down = call.args.boolean("down");
  async_runtime().spawn_blocking("tallowmere-dom-hotkey", [state, vk, down, responder] {
    state->hotkey_backend->handle_key_event(vk, down);
    responder.answer(null_reply());
  });
  return null_reply();
}

Reply set_practice_armed(Call& call) {
  const bool armed = call.args.boolean("armed");
  log::info("hotkey", "practice mode", {{"armed", armed}});
  app::set_practice_armed(armed);
  return null_reply();
}

}  // namespace tallowmere::ipc::hotkey
