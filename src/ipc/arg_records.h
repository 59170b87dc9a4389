// Arguments that are records rather than single values: a key binding, a
// skill, the onboarding roster and the roster alias seeds. Each reader takes
// the JSON value the UI sent for the key and either returns the record or
// the detail text of the argument error ("missing field `vk`"). The command
// rows use the readers as their checks, so a body that converts the value
// again cannot fail.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace tallowmere::ipc {

// {vk: u32, modifiers: u32, modifierOnly: bool, minHoldMs: u64}, all four
// required; a four-element array in that order is accepted too.
struct KeyBindingArg {
  std::uint32_t vk = 0;
  std::uint32_t modifiers = 0;
  bool modifier_only = false;
  std::uint64_t min_hold_ms = 0;
};
std::expected<KeyBindingArg, std::string> read_key_binding(const json::Json& value);

// {id, name} required; description, instructions, triggers, createdAt,
// updatedAt and createdFromSessionId optional (absent or null: not given).
// An array of the values in this order is accepted too; trailing optional
// values may be left out.
struct SkillInputArg {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> instructions;
  std::optional<std::vector<std::string>> triggers;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> created_from_session_id;
};
std::expected<SkillInputArg, std::string> read_skill_input(const json::Json& value);

// An array of {displayName, channel, handle}, all three required strings, or
// of three-element arrays with the values in this order.
struct RosterRowArg {
  std::string display_name;
  std::string channel;
  std::string handle;
};
std::expected<std::vector<RosterRowArg>, std::string> read_roster_rows(const json::Json& value);

// An array of {query, channel, contactId, displayName, topTallowmere}
// (displayName "" and topTallowmere false when left out), or of arrays with
// the values in this order.
struct RosterAliasSeedArg {
  std::string query;
  std::string channel;
  std::string contact_id;
  std::string display_name;
  bool top_tallowmere = false;
};
std::expected<std::vector<RosterAliasSeedArg>, std::string> read_roster_alias_seeds(const json::Json& value);

// The same readers as row checks (the detail text, or nothing when the value
// fits).
std::optional<std::string> check_key_binding(const json::Json& value);
// The role names of the key bindings: "hero" or "dictation".
std::optional<std::string> check_hotkey_role(const json::Json& value);
std::optional<std::string> check_skill_input(const json::Json& value);
std::optional<std::string> check_roster_rows(const json::Json& value);
std::optional<std::string> check_roster_alias_seeds(const json::Json& value);

}  // namespace tallowmere::ipc
