/*
 * Cuts text to windows measured in UTF-16 code units and derives comparable program names from
 * executable paths. The window functions decode UTF-8 to code points first, so a cut falls between
 * characters. is_excluded_app compares the whole lower-case base name with a fixed list, so a
 * longer name that merely contains an entry does not match.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace tallowmere::platform {

namespace {

// Code points above U+FFFF take a surrogate pair in UTF-16.
std::size_t units_of(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

}  // namespace

std::string utf16_window_suffix(std::string_view text, std::size_t units) {
  const std::u32string cps = utf8_to_u32(text);
  std::size_t used = 0;
  std::size_t start = cps.size();
  // Stops at the first character that would exceed the budget: with units = 3 and two emoji, the
  // last one is kept and one unit stays unused.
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

std::optional<std::string> exe_basename_lower(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  std::string base = ascii_lower(trim_white_space(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::string> exe_stem(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Five characters at least, so a file called just ".exe" keeps its name instead of ending up
  // empty.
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
  // A path without a base name counts as not excluded.
  if (!base) return false;
  std::string_view name = *base;
  if (name.size() > 4 && name.ends_with(".exe")) name.remove_suffix(4);
  return std::ranges::find(k_excluded, name) != k_excluded.end();
}

}  // namespace tallowmere::platform
