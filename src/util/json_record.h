// Records with declared fields, read from service replies and written back
// in their declared order.
//
// A schema lists a record's fields in order: the key, the JSON type, and
// what a missing key means (a fault, the type's zero, or null). Reading
// checks every rule at once and writes the record again with every declared
// key present, so that what reaches the UI never depends on what the service
// left out and never carries a key the record does not know.
//
// Rules shared by every record:
// - a record is a JSON object (read by key) or a JSON array (its fields in
//   declared order; missing elements at the end count as missing keys,
//   elements beyond the last field are a fault);
// - null stands for "absent" only in an optional field; anywhere else it is
//   a wrong type, also where a missing key would take a default;
// - integers are signed 64-bit and written as integers (1.0 and 1e3 are
//   floats); floating-point fields take any number and are written back as
//   floating point (20 becomes 20.0);
// - keys the record does not know are skipped; a key twice in one object is
//   a fault, and so is a field given under both of its keys.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tallowmere::json {

struct RecordSchema;

// UInt64 takes integers from 0 up; a negative one is out of range.
enum class FieldType : std::uint8_t { String, Bool, Int64, UInt64, Float64, StringList, Record, RecordList };

enum class Presence : std::uint8_t {
  Required,   // a missing key is a fault
  Defaulted,  // a missing key gives the type's zero: "", false, 0, 0.0 or []
  Optional,   // missing or null is written as null
};

struct FieldSchema {
  std::string_view key;  // the key read, and written unless written_as is set
  FieldType type;
  Presence presence;
  const RecordSchema* record = nullptr;  // Record and RecordList
  std::string_view alias = {};           // a second key read for the same field
  std::string_view written_as = {};
  // Defaulted String fields: the text a missing key gives instead of "".
  std::string_view fallback = {};
};

struct RecordSchema {
  std::span<const FieldSchema> fields;
  // Named in the fault of a value that is no record at all ("invalid type:
  // expected struct {name}, found string"); unnamed records say "a record".
  std::string_view name = {};
};

struct RecordFault {
  std::string message;  // "missing field `code`", "invalid type: expected string, found null at `email`"
  std::string pointer;  // where it lies, as a JSON pointer ("/members/1/email")
};

// Reads one record of `schema` out of `value`.
std::expected<OrderedJson, RecordFault> read_record(const Json& value, const RecordSchema& schema);

// Parses `text` strictly and reads it as one record of `schema`. The fault
// names the problem and where it lies in the text: "missing field `code` at
// line 1 column 2", "duplicate field `plan_id` at line 1 column 27".
std::expected<OrderedJson, std::string> read_record_text(std::string_view text, const RecordSchema& schema);

}  // namespace tallowmere::json
