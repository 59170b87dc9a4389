/*
 * Finds words in UTF-8 by stepping over whole code points, so that multi-byte white space ends a
 * word too.
 */
#include "backend/text.h"

#include "util/text.h"

namespace tallowmere::backend {

std::string_view trim_white_space(std::string_view text) { return tallowmere::trim_white_space(text); }

std::string_view first_word(std::string_view text) {
  text = tallowmere::trim_white_space_start(text);
  std::size_t i = 0;
  while (i < text.size()) {
    // Decode one code point; a malformed byte is taken as part of the word.
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: E2 80 83 is three bytes and decodes to 0x2003, a space.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // Keeps the loop below from reading past a sequence cut short.
    if (i + len > text.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (tallowmere::is_white_space(cp)) break;
    i += len;
  }
  return text.substr(0, i);
}

}  // namespace tallowmere::backend
