/*
 * Pins down the behaviour of the JSON layer from text to typed values. Text goes through a strict
 * parser that yields a value or an error string, in a variant that sorts keys and one that keeps
 * their order, and the writers turn values back into text. The conversion tests then take single
 * values to C++ types with exact range and kind checks, and the record tests read whole objects
 * field by field, where the first failure sticks. Error wording is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/json.h"

namespace json = tallowmere::json;

namespace {

// Depth 2 gives "[[]]", so the innermost empty array counts as a level of its own.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}. The innermost key needs some value, and the number 1 adds no level.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

struct RejectCase {
  const char* name;
  // A std::string and not a C string, because some cases contain NUL bytes that would otherwise
  // cut the text short.
  std::string text;
  std::string error_start;  // the error text begins with this
};

// GoogleTest finds this overload through the type's namespace and prints the short name in place
// of a dump of the struct.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class StrictRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(StrictRejects, BothReadersRejectWithTheSameFirstFault) {
  const auto& c = GetParam();
  auto sorted = json::parse_strict(c.text);
  // The message dereferences the result only when the assertion fails, which is exactly when a
  // value is present.
  ASSERT_FALSE(sorted.has_value()) << json::dump(*sorted);
  // Only the start is compared, so a case can leave the rest of the message or the byte position
  // open. The ordered reader must then give the identical full text.
  EXPECT_EQ(sorted.error().substr(0, c.error_start.size()), c.error_start) << sorted.error();
  auto ordered = json::parse_strict_ordered(c.text);
  ASSERT_FALSE(ordered.has_value());
  EXPECT_EQ(ordered.error(), sorted.error());
}

INSTANTIATE_TEST_SUITE_P(
    Json, StrictRejects,
    ::testing::Values(
        RejectCase{"duplicate_top", R"({"a":1,"b":2,"a":3})", "duplicate key `a`"},
        RejectCase{"duplicate_nested", R"({"x":[{"k":1,"k":1}]})", "duplicate key `k`"},
        RejectCase{"duplicate_after_escape", R"({"a":1,"\u0061":2})", "duplicate key `a`"},
        RejectCase{"depth_513_arrays", nested_arrays(513), "nesting deeper than 512"},
        RejectCase{"depth_513_objects", nested_objects(513), "nesting deeper than 512"},
        RejectCase{"bad_utf8_continuation", "\"a\xC3(\"", "invalid UTF-8 at byte"},
        RejectCase{"bad_utf8_overlong", "\"\xC0\xAF\"", "invalid UTF-8 at byte"},
        RejectCase{"bad_utf8_surrogate_bytes", "\"\xED\xA0\x80\"", "invalid UTF-8 at byte"},
        RejectCase{"bad_utf8_truncated", "[\"\xE2\x82\"]", "invalid UTF-8 at byte"},
        RejectCase{"lone_surrogate_escape", R"("\ud800")", "syntax error at byte"},
        RejectCase{"trailing_garbage", R"({"a":1} x)", "syntax error at byte 9"},
        RejectCase{"two_documents", "1 2", "syntax error at byte"},
        RejectCase{"trailing_nul", std::string("{}\0", 3), "syntax error at byte 3: unexpected NUL byte"},
        RejectCase{"nul_then_garbage", std::string("[1]\0xyz", 7), "syntax error at byte 4"},
        RejectCase{"nul_in_string", std::string("\"a\0\"", 4), "syntax error at byte 3"},
        RejectCase{"trailing_comma", "[1,2,]", "syntax error at byte"},
        RejectCase{"comment", "// c\n{}", "syntax error at byte"},
        RejectCase{"single_quotes", "{'a':1}", "syntax error at byte"},
        RejectCase{"leading_zero", "01", "syntax error at byte"},
        RejectCase{"nan_literal", "NaN", "syntax error at byte"},
        RejectCase{"raw_control_char", "\"a\tb\"", "syntax error at byte"},
        RejectCase{"empty", "", "syntax error at byte"},
        RejectCase{"float_overflow", "1e400", "number out of range"},
        RejectCase{"negative_float_overflow", "[-1.5e999]", "number out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the limit, with the 513 cases above as the rejecting side. Each reader is
// tried with one of the two kinds of nesting.
TEST(Json, NestingOfExactly512IsAccepted) {
  EXPECT_TRUE(json::parse_strict(nested_arrays(512)).has_value());
  EXPECT_TRUE(json::parse_strict_ordered(nested_objects(512)).has_value());
}

struct NumberCase {
  const char* text;
  json::Json::value_t type;
  std::string dumped;
};

TEST(Json, NumbersKeepTheirExactValueAndKind) {
  using T = json::Json::value_t;
  // The kind follows from how the number is written: no minus sign gives unsigned, even where
  // int64 would do, a minus sign gives signed, and a fraction or exponent gives a double even for
  // a whole value such as 1e2. Integer -0 loses its sign, while -0.0 keeps it.
  // 18446744073709551616 is 2^64, one past the largest uint64.
  const NumberCase cases[] = {
      {"9223372036854775807", T::number_unsigned, "9223372036854775807"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      // Beyond uint64 a number can only be a double; it is not an error.
      {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
      {"-0", T::number_integer, "0"},
      {"-0.0", T::number_float, "-0.0"},
      {"1e2", T::number_float, "100.0"},
      {"1E-2", T::number_float, "0.01"},
      {"2.5", T::number_float, "2.5"},
  };
  for (const auto& c : cases) {
    auto value = json::parse_strict(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(json::dump(*value), c.dumped) << c.text;
  }
}

TEST(Json, AcceptsValidUnicodeAndEscapes) {
  // The doubled backslashes reach the parser as escapes, while the \x bytes arrive as raw UTF-8.
  // The pair d83d, de00 combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, whose UTF-8 form is
  // F0 9F 98 80.
  auto value = json::parse_strict("{\"s\":\"\xC3\xA9 \\u00e9 \\ud83d\\ude00 \xF0\x9F\x98\x80\"}");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["s"], "\xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80 \xF0\x9F\x98\x80");
}

TEST(Json, SortedWriterOrdersKeysByBytesAndOrderedWriterKeepsInsertion) {
  const std::string text = R"({"b":1,"a":{"z":true,"Z":null},"_":[]})";
  auto sorted = json::parse_strict(text);
  auto ordered = json::parse_strict_ordered(text);
  ASSERT_TRUE(sorted && ordered);
  // Byte order puts Z (5A) before _ (5F) before a (61), and the sorting applies to the nested
  // object as well.
  EXPECT_EQ(json::dump(*sorted), R"({"_":[],"a":{"Z":null,"z":true},"b":1})");
  // The input has no spaces, so compact output in insertion order must reproduce it exactly.
  EXPECT_EQ(json::dump(*ordered), text);
  EXPECT_EQ(json::dump_pretty(*ordered), "{\n  \"b\": 1,\n  \"a\": {\n    \"z\": true,\n    \"Z\": null\n  },\n  \"_\": []\n}");
}

TEST(Json, WritersReplaceInvalidUtf8InsteadOfThrowing) {
  // These values are built directly because the strict parser would refuse such bytes. Each broken
  // sequence becomes U+FFFD, written EF BF BD, both in keys and in values.
  json::Json sorted = {{"k\xFF", "a\xC3"}};
  json::OrderedJson ordered = {{"v", "x\x80y"}};
  std::string compact;
  ASSERT_NO_THROW(compact = json::dump(sorted));
  EXPECT_EQ(compact, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::dump(ordered), "{\"v\":\"x\xEF\xBF\xBDy\"}");
  ASSERT_NO_THROW(json::dump_pretty(sorted));
  ASSERT_NO_THROW(json::dump_pretty(ordered));
  // What is written reads back.
  EXPECT_TRUE(json::parse_strict(compact).has_value());
}

// Signed, unsigned and floating values share the name "number" here, whereas the integer
// conversion tells a float apart in its own message.
TEST(Json, TypeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"}, {"true", "boolean"}, {"1", "number"},  {"-1", "number"},
      {"1.5", "number"}, {"\"s\"", "string"}, {"[]", "array"}, {"{}", "object"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(json::type_name(*json::parse_strict(text)), name) << text;
}

// convert<T>: every integer type's bounds, and what is not an integer.
template <class I>
void expect_integer_bounds() {
  using L = std::numeric_limits<I>;
  // Both ends of the type's range must convert exactly. For unsigned types the lower end is 0.
  EXPECT_EQ(json::convert<I>(json::Json(L::max())).value(), L::max());
  EXPECT_EQ(json::convert<I>(json::Json(L::min())).value(), L::min());
  // One past each end: through the wider JSON kinds so that no C++ overflow hides it.
  if constexpr (sizeof(I) < 8) {
    // For int8 the two probes are 128 and -129, for uint8 they are 256 and -1. The sum is done in
    // 64 bits, where it cannot overflow for types this narrow.
    EXPECT_EQ(json::convert<I>(json::Json(static_cast<std::int64_t>(L::max()) + 1)).error(), "integer out of range");
    EXPECT_EQ(json::convert<I>(json::Json(static_cast<std::int64_t>(L::min()) - 1)).error(), "integer out of range");
  } else if constexpr (std::is_signed_v<I>) {
    // 2^63 fits only the unsigned JSON kind. Casting it to int64 before the check would turn it
    // into a negative number that looks in range.
    EXPECT_EQ(json::convert<I>(*json::parse_strict("9223372036854775808")).error(), "integer out of range");
  } else {
    // An unchecked cast of -1 would give 18446744073709551615. The upper end has no probe, because
    // an integer above it is parsed as a double, which is a different error.
    EXPECT_EQ(json::convert<I>(json::Json(-1)).error(), "integer out of range");
  }
}

TEST(JsonConvert, IntegerBoundsOfEveryType) {
  expect_integer_bounds<std::int8_t>();
  expect_integer_bounds<std::int16_t>();
  expect_integer_bounds<std::int32_t>();
  expect_integer_bounds<std::int64_t>();
  expect_integer_bounds<std::uint8_t>();
  expect_integer_bounds<std::uint16_t>();
  expect_integer_bounds<std::uint32_t>();
  expect_integer_bounds<std::uint64_t>();
}

TEST(JsonConvert, FloatsAreNeverIntegersEvenWhenIntegral) {
  // The stored kind decides, not the value, so 1.0 is refused although it equals 1. The float
  // error also comes before any range check: 1e2 would fit a uint8.
  for (const char* text : {"1.0", "1e2", "-0.0", "18446744073709551616", "0.5"}) {
    auto value = json::parse_strict(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(json::convert<std::int64_t>(*value).error(), "invalid type: expected integer, found float") << text;
    EXPECT_EQ(json::convert<std::uint8_t>(*value).error(), "invalid type: expected integer, found float") << text;
  }
  // -0 is written as an integer and is zero.
  EXPECT_EQ(json::convert<std::uint32_t>(*json::parse_strict("-0")).value(), 0u);
  // An integer is a fine double.
  EXPECT_EQ(json::convert<double>(json::Json(3)).value(), 3.0);
}

TEST(JsonConvert, WrongTypesNameBothTypes) {
  // Index 0 is null, 1 a boolean, 2 a number, 3 a string, 4 an array and 5 an object; the checks
  // below pick values by these positions.
  const json::Json values[] = {nullptr, true, 1, "s", json::Json::array(), json::Json::object()};
  EXPECT_EQ(json::convert<std::string>(values[1]).error(), "invalid type: expected string, found boolean");
  EXPECT_EQ(json::convert<bool>(values[3]).error(), "invalid type: expected boolean, found string");
  EXPECT_EQ(json::convert<int>(values[0]).error(), "invalid type: expected integer, found null");
  EXPECT_EQ(json::convert<double>(values[3]).error(), "invalid type: expected number, found string");
  EXPECT_EQ(json::convert<std::vector<json::Json>>(values[5]).error(), "invalid type: expected array, found object");
  // One bad element fails the whole array. The message is the element's own error with " in array"
  // added.
  EXPECT_EQ(json::convert<std::vector<std::string>>(json::Json::parse(R"(["a",1])")).error(),
            "invalid type: expected string, found number in array");
  EXPECT_EQ(json::convert<std::vector<std::string>>(json::Json::parse(R"(["a","b"])")).value(),
            (std::vector<std::string>{"a", "b"}));
  // Asking for Json itself accepts every kind, null included, and returns the value unchanged.
  for (const auto& v : values) EXPECT_EQ(json::convert<json::Json>(v).value(), v);
}

TEST(RecordReader, RequiredOptionalDefaultAndUnknownKeys) {
  // The key "extra" is not asked for and must not count as an error. For optional and or_default,
  // a null and an absent key mean the same thing.
  auto value = *json::parse_strict(R"({"name":"n","count":3,"none":null,"extra":{"x":1}})");
  json::RecordReader reader(value);
  EXPECT_EQ(reader.required<std::string>("name"), "n");
  EXPECT_EQ(reader.optional<std::uint32_t>("count"), 3u);
  EXPECT_EQ(reader.optional<std::string>("none"), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("absent"), std::nullopt);
  EXPECT_EQ(reader.or_default<bool>("none", true), true);
  EXPECT_EQ(reader.or_default<std::int64_t>("absent", -7), -7);
  EXPECT_TRUE(reader.required<json::Json>("none").is_null());  // Json admits null
  EXPECT_TRUE(reader.ok()) << reader.error();
}

struct RecordFailure {
  const char* text;
  std::string error;
};

// A key's error is the conversion message followed by the key name, so a bad element reads "... in
// array at `tags`". A missing field and a value that is not an object have texts of their own.
TEST(RecordReader, FirstFailureIsKeptAndNamesTheKey) {
  // Each record is read the same way: required name, optional count (uint8), optional tags.
  const RecordFailure cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":null})", "invalid type: expected string, found null at `name`"},
      {R"({"name":5})", "invalid type: expected string, found number at `name`"},
      {R"({"name":"n","count":256})", "integer out of range at `count`"},
      {R"({"name":"n","count":-1})", "integer out of range at `count`"},
      {R"({"name":"n","count":1.0})", "invalid type: expected integer, found float at `count`"},
      {R"({"name":"n","tags":["a",null]})", "invalid type: expected string, found null in array at `tags`"},
      // Two faults: only the first is reported.
      {R"({"name":1,"count":"x"})", "invalid type: expected string, found number at `name`"},
      {R"([1,2])", "expected an object"},
      {R"("text")", "expected an object"},
  };
  for (const auto& c : cases) {
    auto value = *json::parse_strict(c.text);
    json::RecordReader reader(value);
    (void)reader.required<std::string>("name");
    // uint8 makes 256 the first value out of range, which shows that the target type's limits
    // apply and not those of JSON.
    auto count = reader.optional<std::uint8_t>("count");
    (void)reader.optional<std::vector<std::string>>("tags");
    EXPECT_FALSE(reader.ok()) << c.text;
    EXPECT_EQ(reader.error(), c.error) << c.text;
    // In the first case count is a valid 1, yet the missing name has already failed the record, so
    // the read gives nullopt. A caller can therefore read all fields and check ok() once at the
    // end.
    EXPECT_EQ(count, std::nullopt) << c.text;  // reads after a failure give defaults
  }
}

// A failure reported from outside follows the same rule as a failed read: the first message stays.
TEST(RecordReader, FailKeepsTheEarlierError) {
  json::Json value = json::Json::object();
  json::RecordReader reader(value);
  reader.fail("first");
  reader.fail("second");
  EXPECT_EQ(reader.error(), "first");
}

}  // namespace
