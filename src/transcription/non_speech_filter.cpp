/*
 * Removes bracketed notes such as "[Music]" from a text and tidies the white space left behind.
 * non_speech_filter walks the text once and lets is_non_speech judge each bracketed passage. What
 * is kept goes through collapse_white_space, so "So [Music] yes" becomes "So yes".
 */
#include "transcription/non_speech_filter.h"

#include <array>
#include <cstdint>

namespace tallowmere::transcription {
namespace {

// Must be lower case, since the passage is folded to lower case before the search.
constexpr std::array<std::string_view, 5> k_non_speech_words = {"blank", "silence", "music", "inaudible", "noise"};

bool is_non_speech(std::string_view content) {
  std::string folded(content);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto word : k_non_speech_words) {
    // A match inside a longer word counts too, so "(musical interlude)" is dropped.
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

// Code points with the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the white-space character at `i`, or 0 when there is none.
// Bytes that do not form valid UTF-8 are never white space.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else return 0;  // no white space needs four bytes
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return is_white_space(cp) ? len : 0;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t ws = white_space_at(s, i); ws > 0) {
      // White space is only noted here and written before the next visible character. Leading and
      // trailing runs therefore vanish, and inner ones become one space.
      pending_space = !out.empty();
      i += ws;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::string non_speech_filter(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '(' && c != '[') {
      kept.push_back(c);
      ++i;
      continue;
    }
    const char closer = c == '(' ? ')' : ']';
    const std::size_t close = text.find(closer, i + 1);
    // An unclosed bracket reaches to the end of the text: "Hi [music" becomes "Hi".
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    const std::string_view content = text.substr(i + 1, end - i - 1);
    const std::size_t next = close == std::string_view::npos ? text.size() : close + 1;
    // Other passages are kept with their brackets, so "(see below)" survives.
    if (!is_non_speech(content)) kept.append(text.substr(i, next - i));
    i = next;
  }
  return collapse_white_space(kept);
}

}  // namespace tallowmere::transcription
