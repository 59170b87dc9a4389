/*
 * Turns a JSON value into an ordered record that follows a schema, or into the first fault met.
 * Text is parsed strictly and handed to Reader, whose record method takes the object or the array
 * form; both pass each field through member, which settles absence, and then typed, which goes
 * back to record for nested records. The JSON pointer grows on the way down, and a fault carries
 * it back up. For text input that pointer is finally turned into a line and column by reading the
 * text a second time.
 */
#include "util/json_record.h"

#include <fmt/format.h>

namespace tallowmere::json {
namespace {

// Escapes a key as one pointer step: `a/b~c` becomes `/a~1b~0c`. Unescaped, the slash would split
// the key into two steps and locate would search for another value.
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  out += '/';
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The name used in the output and in fault texts, whichever key the input used. The pointer
// instead holds the key found in the input, since it must lead back into the text.
std::string_view written_key(const FieldSchema& field) {
  return field.written_as.empty() ? field.key : field.written_as;
}

OrderedJson zero_of(const FieldSchema& field) {
  switch (field.type) {
    case FieldType::String: return std::string(field.fallback);
    case FieldType::Bool: return false;
    case FieldType::Int64: return std::int64_t{0};
    case FieldType::UInt64: return std::uint64_t{0};
    case FieldType::Float64: return 0.0;
    case FieldType::StringList:
    case FieldType::RecordList: return OrderedJson::array();
    // A record has no zero value, so a missing Defaulted record is written as null.
    case FieldType::Record: break;
  }
  return nullptr;
}

std::string record_name(const RecordSchema& schema) {
  return schema.name.empty() ? std::string("a record") : fmt::format("struct {}", schema.name);
}

class Reader {
 public:
  std::expected<OrderedJson, RecordFault> record(const Json& value, const RecordSchema& schema, std::string at) {
    if (value.is_object()) return from_object(value, schema, std::move(at));
    if (value.is_array()) return from_array(value, schema, std::move(at));
    return fault(fmt::format("invalid type: expected {}, found {}", record_name(schema), type_name(value)),
                 std::move(at));
  }

 private:
  static std::unexpected<RecordFault> fault(std::string message, std::string at) {
    return std::unexpected(RecordFault{std::move(message), std::move(at)});
  }

  std::expected<OrderedJson, RecordFault> from_object(const Json& object, const RecordSchema& schema,
                                                      const std::string& at) {
    OrderedJson out = OrderedJson::object();
    // Walking the schema rather than the object gives the output its declared order and passes
    // over unknown keys.
    for (const auto& field : schema.fields) {
      auto it = object.find(field.key);
      std::string_view found_key = field.key;
      if (!field.alias.empty()) {
        auto alias = object.find(field.alias);
        if (alias != object.end()) {
          // Presence alone counts here: the two keys clash even when one of them holds null.
          if (it != object.end()) return fault(fmt::format("duplicate field `{}`", written_key(field)), at);
          it = alias;
          found_key = field.alias;
        }
      }
      const Json* value = it == object.end() ? nullptr : &*it;
      auto read = member(field, value, at + pointer_token(found_key), at);
      if (!read) return std::unexpected(std::move(read.error()));
      out[std::string(written_key(field))] = std::move(*read);
    }
    return out;
  }

  std::expected<OrderedJson, RecordFault> from_array(const Json& array, const RecordSchema& schema,
                                                     const std::string& at) {
    // Only surplus elements fail here. With three fields and two elements, the loop below hands
    // member a null pointer for the third, which is then treated like a missing key.
    if (array.size() > schema.fields.size()) {
      return fault(fmt::format("invalid length {}, expected at most {} fields", array.size(), schema.fields.size()), at);
    }
    OrderedJson out = OrderedJson::object();
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const auto& field = schema.fields[i];
      const Json* value = i < array.size() ? &array[i] : nullptr;
      auto read = member(field, value, fmt::format("{}/{}", at, i), at);
      if (!read) return std::unexpected(std::move(read.error()));
      out[std::string(written_key(field))] = std::move(*read);
    }
    return out;
  }

  // One field: `value` is null when the key is missing. A missing key is
  // reported at the record, a bad value at the value.
  std::expected<OrderedJson, RecordFault> member(const FieldSchema& field, const Json* value, std::string at,
                                                 const std::string& record_at) {
    if (value == nullptr) {
      switch (field.presence) {
        case Presence::Required: return fault(fmt::format("missing field `{}`", written_key(field)), record_at);
        case Presence::Defaulted: return zero_of(field);
        case Presence::Optional: return nullptr;
      }
    }
    // Null in a Required or Defaulted field is not caught here; it goes on to typed, which reports
    // it as a wrong type.
    if (value->is_null() && field.presence == Presence::Optional) return nullptr;
    auto read = typed(field, *value, at);
    if (!read) {
      // An empty pointer marks a fault in this very value, so the key and place are added here:
      // "invalid type: expected string, found null" gains " at `email`". Faults from deeper levels
      // already carry their place and pass through unchanged; adding to them would name the outer
      // field as well.
      if (read.error().pointer.empty()) {
        read.error().message = fmt::format("{} at `{}`", read.error().message, written_key(field));
        read.error().pointer = std::move(at);
      }
      return std::unexpected(std::move(read.error()));
    }
    return read;
  }

  // A fault with an empty pointer is completed by the caller with the
  // field's key and place.
  std::expected<OrderedJson, RecordFault> typed(const FieldSchema& field, const Json& value, const std::string& at) {
    switch (field.type) {
      case FieldType::String: return scalar<std::string>(value);
      case FieldType::Bool: return scalar<bool>(value);
      case FieldType::Int64: return scalar<std::int64_t>(value);
      case FieldType::UInt64: return scalar<std::uint64_t>(value);
      case FieldType::Float64: return scalar<double>(value);
      case FieldType::StringList: {
        if (!value.is_array()) return fault(fmt::format("invalid type: expected a list, found {}", type_name(value)), {});
        OrderedJson out = OrderedJson::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
          // The fault names the field and the element's own place, such as `/tags/2`, so member
          // adds nothing to it.
          if (!value[i].is_string()) {
            return fault(fmt::format("invalid type: expected string, found {} in `{}`", type_name(value[i]),
                                     written_key(field)),
                         fmt::format("{}/{}", at, i));
          }
          out.push_back(value[i].get_ref<const std::string&>());
        }
        return out;
      }
      case FieldType::Record:
        // record makes the same check, but its fault would arrive with a pointer already set and
        // member would then not add the field's key. Past this point field.record is dereferenced
        // unchecked, so a Record field must carry a schema.
        if (!value.is_object() && !value.is_array()) {
          return fault(fmt::format("invalid type: expected {}, found {}", record_name(*field.record), type_name(value)),
                       {});
        }
        return record(value, *field.record, at);
      case FieldType::RecordList: {
        if (!value.is_array()) return fault(fmt::format("invalid type: expected a list, found {}", type_name(value)), {});
        OrderedJson out = OrderedJson::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
          // Each element gets its index in the pointer, so a field missing from the second of
          // `members` is reported at `/members/1`. One bad element fails the whole list.
          auto element = record(value[i], *field.record, fmt::format("{}/{}", at, i));
          if (!element) return std::unexpected(std::move(element.error()));
          out.push_back(std::move(*element));
        }
        return out;
      }
    }
    // Every enumerator returns above, so this is reached only by a type value outside the enum.
    return fault("unknown field type", {});
  }

  // Leaves the pointer empty on failure, because convert gives only the detail and member knows
  // the key and place.
  template <class T>
  static std::expected<OrderedJson, RecordFault> scalar(const Json& value) {
    auto converted = convert<T>(value);
    if (!converted) return fault(std::move(converted.error()), {});
    return OrderedJson(std::move(*converted));
  }
};

}  // namespace

// The empty pointer stands for the whole value, so a field missing from the outermost record is
// reported with an empty pointer.
std::expected<OrderedJson, RecordFault> read_record(const Json& value, const RecordSchema& schema) {
  return Reader().record(value, schema, "");
}

std::expected<OrderedJson, std::string> read_record_text(std::string_view text, const RecordSchema& schema) {
  auto parsed = parse_strict(text);
  if (!parsed) {
    // The strict reader names a repeated key "duplicate key"; for a record
    // it is a field given twice, and the position tells which one.
    std::string message = std::move(parsed.error());
    constexpr std::string_view k_duplicate = "duplicate key ";
    if (message.starts_with(k_duplicate)) message = "duplicate field " + message.substr(k_duplicate.size());
    // There is no parsed value to point at, so the position is where the second reading stops,
    // just after the offending key or byte.
    const auto at = locate(text, std::nullopt);
    return std::unexpected(fmt::format("{} at line {} column {}", message, at.line, at.column));
  }
  auto record = read_record(*parsed, schema);
  if (!record) {
    const auto at = locate(text, std::string_view(record.error().pointer));
    return std::unexpected(fmt::format("{} at line {} column {}", record.error().message, at.line, at.column));
  }
  return std::move(*record);
}

}  // namespace tallowmere::json
