/*
 * Checks an event's name, serialises its payload and hands both to the shell. Both public families
 * share emit_json and differ only in whether the caller or the log receives a failure.
 */
#include "ipc/events.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tallowmere::ipc {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// A template so that Json and OrderedJson payloads share one path; an invalid name returns before
// the payload is serialised.
template <class J>
shell::Result emit_json(shell::Shell& shell, std::string_view name, const J& payload) {
  if (!is_valid_event_name(name)) {
    return std::unexpected(fmt::format("invalid event name `{}`", name));
  }
  return shell.emit(name, json::dump(payload));
}

template <class J>
void emit_logged(shell::Shell& shell, std::string_view name, const J& payload) {
  auto result = emit_json(shell, name, payload);
  if (!result) log::warn("fe", "emit_to_all FAILED", {{"event", name}, {"error", result.error()}});
}

}  // namespace

shell::Result emit_event(shell::Shell& shell, std::string_view name, const json::Json& payload) {
  return emit_json(shell, name, payload);
}
shell::Result emit_event(shell::Shell& shell, std::string_view name, const json::OrderedJson& payload) {
  return emit_json(shell, name, payload);
}
void emit_to_all(shell::Shell& shell, std::string_view name, const json::Json& payload) {
  emit_logged(shell, name, payload);
}
void emit_to_all(shell::Shell& shell, std::string_view name, const json::OrderedJson& payload) {
  emit_logged(shell, name, payload);
}

}  // namespace tallowmere::ipc
