// The events the native side broadcasts to every window, and the broadcast
// itself. The UI subscribes by these exact names.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/json.h"

namespace tallowmere::ipc {

namespace events {
inline constexpr std::string_view k_deep_link = "tallowmere://deep-link";
inline constexpr std::string_view k_tray_navigate = "tallowmere://tray-navigate";
inline constexpr std::string_view k_update_available = "tallowmere://update-available";
inline constexpr std::string_view k_update_ready = "tallowmere://update-ready";
inline constexpr std::string_view k_update_error = "tallowmere://update-error";
inline constexpr std::string_view k_update_check_result = "tallowmere://update-check-result";
inline constexpr std::string_view k_account_changed = "tallowmere://account-changed";
inline constexpr std::string_view k_chat_stream_chunk = "tallowmere://chat-stream-chunk";
inline constexpr std::string_view k_chat_message_inserted = "tallowmere://chat-message-inserted";
inline constexpr std::string_view k_hero_turn = "tallowmere://hero-turn";
inline constexpr std::string_view k_practice_transcript = "tallowmere://practice-transcript";
inline constexpr std::string_view k_hud_state = "tallowmere://hud-state";
inline constexpr std::string_view k_hud_approval_decision = "tallowmere://hud-approval-decision";
inline constexpr std::string_view k_hud_cancel = "tallowmere://hud-cancel";
inline constexpr std::string_view k_hud_debounce_changed = "tallowmere://hud-debounce-changed";
inline constexpr std::string_view k_hotkey = "tallowmere://hotkey";
inline constexpr std::string_view k_hotkey_capture = "tallowmere://hotkey-capture";
inline constexpr std::string_view k_transcript_partial = "tallowmere://transcript-partial";
inline constexpr std::string_view k_turn_ended = "tallowmere://turn-ended";
inline constexpr std::string_view k_contacts_disambiguation = "tallowmere://contacts-disambiguation";
inline constexpr std::string_view k_ble_discover = "tallowmere://ble-discover";
inline constexpr std::string_view k_ble_event = "tallowmere://ble-event";

// Every event the native side emits.
inline constexpr std::array<std::string_view, 22> k_all = {
    k_deep_link,         k_tray_navigate,       k_update_available,     k_update_ready,
    k_update_error,      k_update_check_result, k_account_changed,      k_chat_stream_chunk,
    k_chat_message_inserted, k_hero_turn,       k_practice_transcript,  k_hud_state,
    k_hud_approval_decision, k_hud_cancel,      k_hud_debounce_changed, k_hotkey,
    k_hotkey_capture,    k_transcript_partial,  k_turn_ended,           k_contacts_disambiguation,
    k_ble_discover,      k_ble_event,
};

// The one event the native side listens to: new deep links from the
// single-instance / URL-scheme plumbing (payload: a JSON array of URLs).
inline constexpr std::string_view k_new_deep_link = "deep-link://new-url";
}  // namespace events

// Names the shell accepts: non-empty, only ASCII letters, digits, '-', '/',
// ':' and '_'.
bool is_valid_event_name(std::string_view name);

// Emits `name` with `payload` to every window and to the shell's own
// listeners, reporting a failure to the caller. Most code wants
// emit_to_all; the tray navigation and the manual update check hand the
// failure back to their command.
shell::Result emit_event(shell::Shell& shell, std::string_view name, const json::Json& payload);
shell::Result emit_event(shell::Shell& shell, std::string_view name, const json::OrderedJson& payload);

// Broadcast that never fails its caller: a failure is logged at WARN
// (target "fe") as "emit_to_all FAILED" with the fields `event` and `error`.
// Callable from any thread.
void emit_to_all(shell::Shell& shell, std::string_view name, const json::Json& payload);
void emit_to_all(shell::Shell& shell, std::string_view name, const json::OrderedJson& payload);

}  // namespace tallowmere::ipc
