// The one JSON reader of the program and its two writers.
//
// Reading is strict: duplicate keys, invalid UTF-8, trailing bytes and
// nesting deeper than 512 are rejected, so two readers of the same text can
// never disagree about it. Writing never throws: invalid UTF-8 in a string is
// replaced, not fatal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowmere::json {

// Keys in ascending byte order: for objects built key by key.
using Json = nlohmann::json;
// Keys in insertion order: for records with declared fields.
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON text strictly. The error text is short and names the
// first fault ("duplicate key `a`", "syntax error at byte 12: ...",
// "invalid UTF-8 at byte 3", "nesting deeper than 512"). Integers keep their
// exact value (int64 or uint64); any number with a fraction or an exponent
// is a double; a number too large for a double is rejected.
std::expected<Json, std::string> parse_strict(std::string_view text);
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text);

// Compact text; invalid UTF-8 is replaced with U+FFFD.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// The JSON type name used in error texts: "null", "boolean", "number",
// "string", "array", "object".
std::string_view type_name(const Json& value);

// Reads the fields of one record out of a JSON object. Rules:
// - a required field must be present; null is a wrong type unless T admits
//   it (only Json does);
// - an optional field may be absent or null (both mean "not given");
// - integers must be written as integers (1.0 and 1e2 are floats) and lie
//   inside the range of the target type;
// - keys the record does not name are skipped.
// The first failure is kept (later reads return defaults) so that a record
// is read field by field and checked once at the end with ok()/error().
// Error texts: "missing field `key`", "invalid type: expected string, found
// number at `key`", "integer out of range at `key`"; a value that is not
// an object fails at construction with "expected an object".
class RecordReader {
 public:
  explicit RecordReader(const Json& value);

  template <class T> T required(std::string_view key);
  template <class T> std::optional<T> optional(std::string_view key);
  template <class T> T or_default(std::string_view key, T fallback) {
    auto v = optional<T>(key);
    return v ? std::move(*v) : std::move(fallback);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Sets the error unless one is set already.
  void fail(std::string message);

 private:
  const Json* object_ = nullptr;
  std::string error_;
};

// Converts one JSON value to T with the rules above. Supported T: bool,
// std::string, every integer type of <cstdint>, double, Json,
// std::vector<std::string>, std::vector<Json>. On failure the text is the
// detail only ("invalid type: expected string, found number", "invalid
// type: expected integer, found float", "integer out of range").
template <class T> std::expected<T, std::string> convert(const Json& value);

// A place in a JSON text for messages a person reads: the 1-based line, and
// the 1-based column of the last byte read there.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Reads `text` again and gives the position at which the value at `pointer`
// (an RFC 6901 JSON pointer; "" is the whole text) ends, or, without a
// pointer or when reading stops before that value ends (a syntax fault, a
// duplicate key), the position where reading stopped. Only for error
// messages: it costs a second pass over the text.
TextPosition locate(std::string_view text, std::optional<std::string_view> pointer);

}  // namespace tallowmere::json
