// Unicode text helpers over UTF-8 strings. "White space" is the Unicode
// White_Space property (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); U+200B and
// U+FEFF are not white space. Case mapping comes from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowmere {

// Strips white space from both ends (a view into `text`). An invalid UTF-8
// sequence counts as not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// Removes every white-space character, wherever it is.
std::string remove_white_space(std::string_view text);
bool is_white_space(char32_t c);

// Full lower-case mapping in the root locale: "İ" becomes "i̇" (two code
// points), "ẞ" becomes "ß", a final "Σ" becomes "ς". Invalid UTF-8 becomes
// U+FFFD first.
std::string to_lower_full(std::string_view text);
// Full upper-case mapping in the root locale: "ß" becomes "SS", "ſ" becomes
// "S". Invalid UTF-8 becomes U+FFFD first.
std::string to_upper_full(std::string_view text);
// A-Z only; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view text);
// Code points (an invalid sequence counts as one U+FFFD).
std::size_t utf8_length(std::string_view text);
// UTF-16 code units, as a web page measures a string's length.
std::size_t utf16_length(std::string_view text);
// The longest prefix of at most `max_chars` code points; never splits a
// sequence.
std::string_view truncate_utf8_chars(std::string_view text, std::size_t max_chars);

// Code points of a text (an invalid sequence becomes one U+FFFD), and back.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tallowmere
