#include "platform/text.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace tallowmere::platform {

namespace {

std::size_t units_of(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

}  // namespace

std::string utf16_window_suffix(std::string_view text, std::size_t units) {
  const std::u32string cps = utf8_to_u32(text);
  std::size_t used = 0;
  std::size_t start = cps.size();
  while (start > 0 && used + units_of(cps[start - 1]) <= units) {
    used += units_of(cps[start - 1]);
    --start;
  }
  return u32_to_utf8(std::u32string_view(cps).substr(start));
}

std::string utf16_window_prefix(std::string_view text, std::size_t units) {
  const std::u32string cps = utf8_to_u32(text);
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < cps.size() && used + units_of(cps[end]) <= units) {
    used += units_of(cps[end]);
    ++end;
  }
  return u32_to_utf8(std::u32string_view(cps).substr(0, end));
}

std::optional<DictationContext> caret_context_from(std::string_view before, std::string_view after) {
  DictationContext context{utf16_window_suffix(before, k_caret_before_units),
                           utf16_window_prefix(after, k_caret_after_units)};
  if (context.before.empty() && context.after.empty()) return std::nullopt;
  return context;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_to_u32(text)) {
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::u32string cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cps.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cps.push_back(0xFFFD);
    } else {
      cps.push_back(u);
    }
  }
  return u32_to_utf8(cps);
}

std::vector<std::u16string> type_batches(std::string_view text) {
  const std::u16string units = to_utf16(text);
  std::vector<std::u16string> batches;
  for (std::size_t i = 0; i < units.size(); i += k_type_batch_units) {
    batches.push_back(units.substr(i, k_type_batch_units));
  }
  return batches;
}

std::optional<std::string> exe_basename_lower(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  std::string base = ascii_lower(trim_white_space(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::string> exe_stem(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.size() >= 5 && equals_ignoring_ascii_case(base.substr(base.size() - 4), ".exe")) {
    base.remove_suffix(4);
  }
  base = trim_white_space(base);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

bool is_excluded_app(std::string_view path) {
  static constexpr std::array<std::string_view, 7> k_excluded = {
      "1password", "bitwarden", "keepass", "keepassxc", "lastpass", "dashlane", "tallowmere"};
  auto base = exe_basename_lower(path);
  if (!base) return false;
  std::string_view name = *base;
  if (name.size() > 4 && name.ends_with(".exe")) name.remove_suffix(4);
  return std::ranges::find(k_excluded, name) != k_excluded.end();
}

}  // namespace tallowmere::platform
