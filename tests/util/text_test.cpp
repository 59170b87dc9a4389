/*
 * Checks the text helpers byte by byte: trimming and removing white space, lower-casing,
 * ASCII-only case folding, UTF-8 validation and repair, and counting and cutting by character.
 * Inputs are written as escaped UTF-8 bytes, so the expected results do not depend on the encoding
 * of the source. Malformed input is part of nearly every group, because the helpers treat it
 * differently: trimming leaves bad bytes alone, while lower-casing and the lossy conversion put
 * U+FFFD in their place.
 */
#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <string>

#include "util/text.h"

namespace tallowmere {
namespace {

TEST(TrimWhiteSpace, UsesTheUnicodeProperty) {
  const std::pair<std::string, std::string> cases[] = {
      {"  x y \t\n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                       // U+00A0, U+3000
      {"\xE2\x80\xA8\xE1\x9A\x80x\xC2\x85\xE2\x80\x8A", "x"},  // U+2028, U+1680, U+0085, U+200A
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                   // nor is U+FEFF
      {" \xFF ", "\xFF"},                                     // invalid bytes stay
      {" \xE3\x80", "\xE3\x80"},                            // a cut-off U+3000 is not white space
      {"\xC2\xA0\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
  EXPECT_EQ(trim_white_space_start(" a "), "a ");
  EXPECT_EQ(trim_white_space_end(" a "), " a");
}

TEST(RemoveWhiteSpace, RemovesItEverywhere) {
  EXPECT_EQ(remove_white_space(" aGVs\nbG8=\r\n\xE2\x80\xAF\xC2\xA0"), "aGVsbG8=");
  // The literal is split before "b" because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  EXPECT_EQ(remove_white_space("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");
}

TEST(ToLowerFull, FullMappingInTheRootLocale) {
  // Results may differ in length from the input: the two bytes of İ become three. An invalid byte
  // comes out as U+FFFD, and a sigma at the end of a word takes its final form.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC4\xB0", "i\xCC\x87"},                      // İ -> i + combining dot above
      {"\xE1\xBA\x9E", "\xC3\x9F"},                   // ẞ -> ß
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final sigma
      {"\xC3\x80\xC3\x89 ABC", "\xC3\xA0\xC3\xA9 abc"},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_full(in), out) << in;
}

TEST(ToLowerFull, IgnoresTheProcessLocale) {
  // Kept as a copy, since the default is about to change and must be put back afterwards.
  const std::string previous = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // "I" is the telling input: under Turkish rules it would become the dotless letter.
  const std::string lowered = to_lower_full("I");
  // Restored before the check, so that the process-wide default is back for later tests whatever
  // the result.
  uloc_setDefault(previous.c_str(), &status);
  EXPECT_EQ(lowered, "i");  // not the dotless ı of Turkish
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lower("C:\\Program Files\\\xC3\x89"), "c:\\program files\\\xC3\x89");
  EXPECT_TRUE(equals_ignoring_ascii_case("/usr/Bin/Tallowmere", "/usr/bin/tallowmere"));
  // É and é differ only in case, yet stay unequal because neither is an ASCII letter.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("abc", "abcd"));
}

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"abc", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xC0\xAF", false},               // overlong "/"
      {"\xE0\x80\xAF", false},           // overlong
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xE2\x82", false},               // cut off
      {"\x80", false},                   // lone continuation
      {"\xF8\x88\x80\x80\x80", false},   // five-byte form
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, LossyReplacesMaximalInvalidParts) {
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");           // one U+FFFD for the cut sequence
  // 0xC0 can begin no valid sequence, so it and the continuation byte after it are each replaced
  // on their own.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");         // two for an overlong pair
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, LengthsAndTruncation) {
  struct Case {
    std::string text;
    std::size_t code_points;
    std::size_t utf16_units;
  };
  // U+1F600 takes four bytes but is one code point and, as a surrogate pair, two UTF-16 units. An
  // invalid byte counts as one in both measures.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"h\xC3\xA9", 2, 2},
      {"\xF0\x9F\x98\x80", 1, 2},
      {"a\xF0\x9F\x98\x80" "b", 3, 4},
      {"\xFF", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.text), c.code_points) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16_units) << c.text;
  }
  EXPECT_EQ(truncate_utf8_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  // The limit counts code points, not bytes: 1 keeps all four bytes of the first emoji.
  EXPECT_EQ(truncate_utf8_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_utf8_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_utf8_chars("abc", 0), "");
  EXPECT_EQ(truncate_utf8_chars("a\xE2\x82", 2), "a\xE2\x82");  // a cut sequence is not split further
}

}  // namespace
}  // namespace tallowmere
