#include "backend/text.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace tallowmere::backend {

namespace {

// Decodes the code point at the start of `text`; nullopt for a malformed
// sequence (which is never white space, so trimming stops there).
std::optional<std::pair<char32_t, std::size_t>> decode_front(std::string_view text) {
  auto b = static_cast<unsigned char>(text[0]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > text.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return std::pair{cp, len};
}

// The start of the code point that ends at `end` (exclusive).
std::size_t last_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(text[i]) >> 6) == 0x2) --i;
  return i;
}

bool is_white_space(char32_t c) {
  // The Unicode White_Space property (PropList.txt).
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto cp = decode_front(text);
    if (!cp || !is_white_space(cp->first)) break;
    text.remove_prefix(cp->second);
  }
  while (!text.empty()) {
    std::size_t start = last_start(text, text.size());
    auto cp = decode_front(text.substr(start));
    if (!cp || start + cp->second != text.size() || !is_white_space(cp->first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view first_word(std::string_view text) {
  text = trim_white_space(text);
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = decode_front(text.substr(i));
    if (!cp) { ++i; continue; }
    if (is_white_space(cp->first)) break;
    i += cp->second;
  }
  return text.substr(0, i);
}

}  // namespace tallowmere::backend
