/*
 * Turns the JSON the UI sends for record-shaped arguments into structs, or into a detail text
 * saying why the value does not fit. A record reader asks a Fields object for one field after
 * another and looks at result() only once all fields are read. The list readers run a record
 * reader on each element and put the element's index before its text. The record and list checks
 * run these same readers and drop the record, so a check and a later read of the same value agree.
 */
#include "ipc/arg_records.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tallowmere::ipc {
namespace {

using json::Json;

// Reads the fields of one record from an object (by key) or, where the
// record allows it, from an array (by position). The first failure is kept;
// later reads return defaults, so a record is read field by field and
// checked once at the end.
class Fields {
 public:
  // The count is only an upper limit: a short array passes here, and a missing required value is
  // reported when it is read. Five values for a key binding give "invalid length 5, expected a key
  // binding with at most 4 values". Unknown keys of an object are ignored.
  Fields(const Json& value, std::size_t field_count, bool accept_array, std::string_view what)
      : value_(value) {
    if (value.is_object()) return;
    if (accept_array && value.is_array()) {
      if (value.size() > field_count) {
        fail(fmt::format("invalid length {}, expected {} with at most {} values", value.size(), what,
                         field_count));
      }
      return;
    }
    fail(fmt::format("invalid type: expected {}, found {}", what, json::type_name(value)));
  }

  // A present null is not missing; it goes to convert and is judged as a value of the wrong or
  // right type there. After an earlier failure find returns nullptr, and the "missing field" text
  // made here is discarded by fail.
  template <class T> T required(std::size_t index, std::string_view key) {
    const Json* v = find(index, key);
    if (v == nullptr) {
      fail(fmt::format("missing field `{}`", key));
      return T{};
    }
    return convert<T>(*v, key);
  }

  // An absent key, a null and an index past the end of the array all mean not given. A value of
  // the wrong type still fails the whole record.
  template <class T> std::optional<T> optional(std::size_t index, std::string_view key) {
    const Json* v = find(index, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return convert<T>(*v, key);
  }

  // An empty error_ stands for success, so every text given to fail must be non-empty.
  std::expected<void, std::string> result() const {
    if (error_.empty()) return {};
    return std::unexpected(error_);
  }

 private:
  // The index counts only for arrays and the key only for objects, so the indexes a reader passes
  // must follow the field order documented in the header. Reordering them would break array input
  // while object input went on working.
  const Json* find(std::size_t index, std::string_view key) const {
    if (!error_.empty()) return nullptr;
    if (value_.is_object()) {
      auto it = value_.find(key);
      return it == value_.end() ? nullptr : &*it;
    }
    if (value_.is_array() && index < value_.size()) return &value_[index];
    return nullptr;
  }

  template <class T> T convert(const Json& v, std::string_view key) {
    if (!error_.empty()) return T{};
    auto converted = json::convert<T>(v);
    if (!converted) {
      fail(fmt::format("{} at `{}`", converted.error(), key));
      return T{};
    }
    return std::move(*converted);
  }

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  // Held by reference, so the JSON value must outlive the Fields object; the readers here use it
  // only within their own call.
  const Json& value_;
  std::string error_;
};

// Reads an array whose every element is one record.
template <class Record, class ReadOne>
std::expected<std::vector<Record>, std::string> read_list(const Json& value, ReadOne read_one) {
  // An empty array gives an empty list. The first bad element ends the read: if the second roster
  // row lacks its name, the text is "element 1: missing field `displayName`".
  if (!value.is_array()) {
    return std::unexpected(fmt::format("invalid type: expected an array, found {}", json::type_name(value)));
  }
  std::vector<Record> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto record = read_one(value[i]);
    if (!record) return std::unexpected(fmt::format("element {}: {}", i, record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

template <class T>
std::optional<std::string> error_of(const std::expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::expected<RosterRowArg, std::string> read_roster_row(const Json& value) {
  Fields f(value, 3, true, "a roster row");
  RosterRowArg row;
  row.display_name = f.required<std::string>(0, "displayName");
  row.channel = f.required<std::string>(1, "channel");
  row.handle = f.required<std::string>(2, "handle");
  if (auto r = f.result(); !r) return std::unexpected(r.error());
  return row;
}

std::expected<RosterAliasSeedArg, std::string> read_roster_alias_seed(const Json& value) {
  Fields f(value, 5, true, "a roster alias seed");
  RosterAliasSeedArg seed;
  seed.query = f.required<std::string>(0, "query");
  seed.channel = f.required<std::string>(1, "channel");
  seed.contact_id = f.required<std::string>(2, "contactId");
  // Null counts as left out for both optional values. In the array form, a seed that sets
  // topTallowmere but no display name therefore needs null in fourth place, since position alone
  // tells the two apart.
  seed.display_name = f.optional<std::string>(3, "displayName").value_or("");
  seed.top_tallowmere = f.optional<bool>(4, "topTallowmere").value_or(false);
  if (auto r = f.result(); !r) return std::unexpected(r.error());
  return seed;
}

}  // namespace

std::expected<KeyBindingArg, std::string> read_key_binding(const Json& value) {
  Fields f(value, 4, true, "a key binding");
  KeyBindingArg binding;
  binding.vk = f.required<std::uint32_t>(0, "vk");
  binding.modifiers = f.required<std::uint32_t>(1, "modifiers");
  binding.modifier_only = f.required<bool>(2, "modifierOnly");
  binding.min_hold_ms = f.required<std::uint64_t>(3, "minHoldMs");
  if (auto r = f.result(); !r) return std::unexpected(r.error());
  return binding;
}

std::expected<SkillInputArg, std::string> read_skill_input(const Json& value) {
  Fields f(value, 8, true, "a skill");
  SkillInputArg skill;
  skill.id = f.required<std::string>(0, "id");
  skill.name = f.required<std::string>(1, "name");
  skill.description = f.optional<std::string>(2, "description");
  skill.instructions = f.optional<std::string>(3, "instructions");
  skill.triggers = f.optional<std::vector<std::string>>(4, "triggers");
  skill.created_at = f.optional<std::string>(5, "createdAt");
  skill.updated_at = f.optional<std::string>(6, "updatedAt");
  skill.created_from_session_id = f.optional<std::string>(7, "createdFromSessionId");
  if (auto r = f.result(); !r) return std::unexpected(r.error());
  return skill;
}

std::expected<std::vector<RosterRowArg>, std::string> read_roster_rows(const Json& value) {
  return read_list<RosterRowArg>(value, read_roster_row);
}

std::expected<std::vector<RosterAliasSeedArg>, std::string> read_roster_alias_seeds(const Json& value) {
  return read_list<RosterAliasSeedArg>(value, read_roster_alias_seed);
}

std::optional<std::string> check_key_binding(const Json& value) { return error_of(read_key_binding(value)); }
std::optional<std::string> check_hotkey_role(const Json& value) {
  // The type is tested first because get_ref needs the value to be a string already. The names
  // below are compared exactly, so "Hero" is an unknown variant.
  if (!value.is_string()) return fmt::format("invalid type: expected a role name, found {}", json::type_name(value));
  const auto& name = value.get_ref<const std::string&>();
  if (name == "hero" || name == "dictation") return std::nullopt;
  return fmt::format("unknown variant `{}`, expected `hero` or `dictation`", name);
}
std::optional<std::string> check_skill_input(const Json& value) { return error_of(read_skill_input(value)); }
std::optional<std::string> check_roster_rows(const Json& value) { return error_of(read_roster_rows(value)); }
std::optional<std::string> check_roster_alias_seeds(const Json& value) {
  return error_of(read_roster_alias_seeds(value));
}

}  // namespace tallowmere::ipc
