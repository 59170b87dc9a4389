/*
 * Walks UTF-8 text one sequence at a time to trim, count, cut, repair and convert it, and maps
 * case through ICU. The loops rest on decode_at, which consumes at least one byte even on bad
 * input, so they always move forward. Trimming from the end uses decode_before, which finds a
 * sequence's start and checks it with decode_at. Case mapping repairs the text with utf8_lossy
 * before ICU sees it. The functions that return a string_view point into the caller's text, which
 * must outlive the result.
 */
#include "util/text.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

namespace tallowmere {

namespace {

// A real U+FFFD in the input decodes to this same value, so test Decoded::valid, not the code
// point, to detect bad input.
constexpr char32_t k_replacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // k_replacement when invalid
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes one sequence at `i`. An invalid sequence consumes its maximal
// well-formed prefix (at least one byte), as the Unicode standard recommends
// for U+FFFD substitution.
Decoded decode_at(std::string_view text, std::size_t i) {
  // The caller must ensure i < text.size(). Example: E2 82 AC starts with cp = 2, becomes 0x82
  // after the second byte and 0x20AC after the third.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  // Allowed range of the next continuation byte. Some lead bytes narrow it, for the second byte of
  // the sequence alone.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (which could only start overlong forms), or F5 and
    // above.
    return {k_replacement, 1, false};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    // Text that ends inside a sequence: a final E2 82 is one invalid unit of two bytes.
    if (i + j >= text.size()) return {k_replacement, j, false};
    const auto b = static_cast<unsigned char>(text[i + j]);
    // The offending byte is not consumed. In E2 41 the result has length 1, so the next call still
    // reads 41 as "A".
    if (b < low || b > high) return {k_replacement, j, false};
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

// Does not check cp, so the caller must pass a code point that UTF-8 can encode: no surrogate,
// nothing above U+10FFFF. Example: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Start of the sequence that ends just before `end`, and what it decodes to.
std::pair<std::size_t, Decoded> decode_before(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps around.
  std::size_t start = end - 1;
  // Step back over at most three continuation bytes to a lead byte.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++k) --start;
  const Decoded d = decode_at(text, start);
  // The sequence must end exactly at `end`. For "A" followed by a stray 0x80 the step back reaches
  // "A", whose length 1 falls short, so the last byte is reported alone as invalid.
  if (d.valid && start + d.length == end) return {start, d};
  return {end - 1, Decoded{k_replacement, 1, false}};
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (!d.valid || !is_white_space(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto [start, d] = decode_before(text, end);
    if (!d.valid || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // Invalid bytes are copied unchanged, not replaced.
    if (!(d.valid && is_white_space(d.code_point))) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

namespace {

using Utf8CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view input, Utf8CaseMapping mapping) {
  const std::string valid = utf8_lossy(input);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // "" is ICU's root locale (nullptr would pick up the process locale, and a
  // Turkish one would map "I" to a dotless "ı").
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) std::abort();
  // The spare bytes let many texts that grow fit on the first attempt.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when status already holds a failure, so the overflow of the
    // first attempt must be cleared.
    status = U_ZERO_ERROR;
    const int32_t length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                   static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt has a buffer of
      // exactly that size.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) std::abort();
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  std::abort();
}

}  // namespace

std::string to_lower_full(std::string_view input) {
  // Most names and words are ASCII, where the full mapping is A-Z alone;
  // this skips opening ICU's case map for them.
  bool ascii = true;
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(input);
  return map_case(input, &ucasemap_utf8ToLower);
}

std::string to_upper_full(std::string_view input) { return map_case(input, &ucasemap_utf8ToUpper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A-Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD, and the string may have
  // to grow further.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid) out.append(text.substr(i, d.length));
    else append_utf8(out, k_replacement);
    i += d.length;
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += decode_at(text, i).length;
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // Code points above U+FFFF take a surrogate pair: U+1F600 counts 2. An invalid sequence counts
    // 1, as U+FFFD.
    units += d.code_point > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return units;
}

std::string_view truncate_utf8_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) i += decode_at(text, i).length;
  return text.substr(0, i);
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  // Enough for any input, since a code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace tallowmere
