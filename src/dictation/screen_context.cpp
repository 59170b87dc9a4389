/*
 * Reduces a captured foreground window to an AppContext with size limits. app_context_from_capture
 * drives the rest: it names the application, stops there if screen content may not be used, then
 * cleans the title, joins the visible snippets and looks for an addressee. The addressee comes
 * from the capture's own field if that holds anything, otherwise from the title pieces of a known
 * chat application. Text is normalised before it is compared, split or cut, and lengths are
 * counted in characters, not bytes.
 */
#include "dictation/screen_context.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "util/text.h"

namespace tallowmere::dictation {

namespace {

struct ChatApp {
  // Entries in names must be lower case too, because they are compared with lower-cased title
  // pieces.
  std::string_view executable;  // lower-case base name without ".exe"
  std::vector<std::string_view> names;
};

// Chat applications by executable: the Windows names and the Linux
// executables of the same applications.
const std::vector<ChatApp>& chat_apps() {
  // Built once and kept for the program's lifetime. The views point at string literals, so copies
  // of a names list stay valid.
  static const std::vector<ChatApp> apps = {
      {"slack", {"slack"}},
      {"teams", {"microsoft teams", "teams"}},
      {"ms-teams", {"microsoft teams", "teams"}},
      {"teams-for-linux", {"microsoft teams", "teams"}},
      {"whatsapp", {"whatsapp"}},
      {"whatsapp.root", {"whatsapp"}},
      {"whatsapp-for-linux", {"whatsapp"}},
      {"signal", {"signal"}},
      {"signal-desktop", {"signal"}},
      {"telegram", {"telegram", "telegram desktop"}},
      {"telegram-desktop", {"telegram", "telegram desktop"}},
      {"discord", {"discord"}},
      {"messenger", {"messenger"}},
  };
  return apps;
}

// The blanks are part of each separator, so a hyphenated name such as "Jean-Luc" is not split.
constexpr std::array<std::string_view, 4> k_title_separators = {" | ", " - ", " \u2014 ", " \u2013 "};
constexpr std::array<std::string_view, 5> k_channel_labels = {"(dm)", "(channel)", "(private channel)", "(external)",
                                                              "(guest)"};
constexpr std::string_view k_chat_with = "chat with ";
// Compared with a whole lower-cased piece, so "Chat" is passed over but "Chatham" is not.
constexpr std::array<std::string_view, 14> k_never_recipients = {
    "chat",  "activity", "calendar", "calls",  "files",       "teams",   "home",
    "dms",   "direct messages", "threads", "later", "search", "new message", "new chat"};

bool is_control(char32_t c) {
  return (c <= 0x1F && !is_white_space(c)) || (c >= 0x7F && c <= 0x9F && !is_white_space(c));
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  // The size test must come first: it keeps the unsigned subtraction from wrapping when the text
  // is shorter than the suffix.
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Each separator splits the pieces the previous one left, keeping their order: "Ann | Acme -
// Slack" becomes "Ann" and "Acme - Slack", then "Ann", "Acme", "Slack". Empty pieces are dropped
// at the end.
std::vector<std::string> split_title(std::string_view title) {
  std::vector<std::string> pieces{std::string(title)};
  for (std::string_view separator : k_title_separators) {
    std::vector<std::string> next;
    for (const std::string& piece : pieces) {
      std::size_t start = 0;
      while (true) {
        const std::size_t at = piece.find(separator, start);
        next.push_back(piece.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
      }
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::string trimmed(trim_white_space(piece));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// "(3) Ann" → "Ann": an unread counter such as "(12+)" at the start.
std::string_view strip_unread_counter(std::string_view piece) {
  if (!piece.starts_with('(')) return piece;
  const std::size_t close = piece.find(')');
  // "()" is returned unchanged. Without this test the digit check below would accept its empty
  // inside as a counter.
  if (close == std::string_view::npos || close == 1) return piece;
  const std::string_view inside = piece.substr(1, close - 1);
  const bool counter = std::ranges::all_of(inside, [](char c) { return (c >= '0' && c <= '9') || c == '+'; });
  return counter ? trim_white_space(piece.substr(close + 1)) : piece;
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : utf8_to_u32(text)) {
    if (is_white_space(c)) {
      // A blank is only noted here and written before the next kept character. That collapses runs
      // and drops blanks at both ends: "  a \t b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    // Skipped without clearing the pending blank, so a control character between two blanks still
    // leaves one blank.
    if (is_control(c)) continue;
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return u32_to_utf8(out);
}

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(truncate_utf8_chars(text, n)); }

std::string join_screen_snippets(const std::vector<std::string>& snippets, const std::vector<std::string>& excluded) {
  std::set<std::string> excluded_keys;
  for (const std::string& text : excluded) {
    // Excluded texts get the same key form as the snippets below; otherwise a difference in case
    // or spacing would let them through.
    std::string key = to_lower_full(normalize_whitespace(text));
    if (!key.empty()) excluded_keys.insert(std::move(key));
  }
  std::set<std::string> seen;
  std::string joined;
  // Counts characters, including line feeds. joined.size() counts bytes and can't stand in for it.
  std::size_t chars = 0;
  for (const std::string& snippet : snippets) {
    const std::string normalized = normalize_whitespace(snippet);
    const std::size_t length = utf8_length(normalized);
    if (length < 2) continue;
    std::string key = to_lower_full(normalized);
    // The excluded test must stay on the left, because the insert moves the key away. A failed
    // insert means the snippet was already seen.
    if (excluded_keys.contains(key) || !seen.insert(std::move(key)).second) continue;
    const std::size_t separator = joined.empty() ? 0 : 1;
    // With 2490 characters used, a 20-character snippet would need 2490 + 1 + 20 = 2511. So used
    // is 2491, room is 9, and its first 9 characters bring the total to exactly 2500.
    if (chars + separator + length > k_screen_context_max_chars) {
      const std::size_t used = chars + separator;
      // At 2500 characters the separator makes used 2501, and a plain subtraction would wrap to a
      // huge room.
      const std::size_t room = used < k_screen_context_max_chars ? k_screen_context_max_chars - used : 0;
      if (room >= 2) {
        if (separator != 0) joined.push_back('\n');
        joined += truncate_chars(normalized, room);
      }
      // The first snippet that doesn't fit ends the text, even if a later, shorter one would have
      // fitted.
      break;
    }
    if (separator != 0) joined.push_back('\n');
    joined += normalized;
    chars += separator + length;
  }
  return joined;
}

std::vector<std::string_view> chat_app_names(std::string_view app_id) {
  // The suffix is matched in lower case only, and a name that is just ".exe" is left whole.
  if (app_id.size() > 4 && app_id.ends_with(".exe")) app_id.remove_suffix(4);
  for (const ChatApp& app : chat_apps()) {
    if (app.executable == app_id) return app.names;
  }
  return {};
}

std::optional<std::string> recipient_from_title(std::string_view app_id, std::string_view title) {
  const std::vector<std::string_view> names = chat_app_names(app_id);
  if (names.empty()) return std::nullopt;
  // The first piece that survives the filters wins. For Slack, "(3) Ann (DM) | Slack" gives "(3)
  // Ann (DM)" first; the counter and the label come off and "Ann" is returned. In "Slack | Ann"
  // the first piece is the application's own name, so the second is used.
  for (const std::string& whole : split_title(normalize_whitespace(title))) {
    std::string_view piece = strip_unread_counter(whole);
    // One pass in array order, each label tried once: "Ann (guest) (dm)" loses "(dm)" and then
    // "(guest)".
    for (std::string_view label : k_channel_labels) {
      if (ends_with_ignoring_ascii_case(piece, label)) {
        piece = trim_white_space(piece.substr(0, piece.size() - label.size()));
      }
    }
    if (piece.size() >= k_chat_with.size() && equals_ignoring_ascii_case(piece.substr(0, k_chat_with.size()), k_chat_with)) {
      piece = trim_white_space(piece.substr(k_chat_with.size()));
    }
    // Also skips a piece that became empty when its counter, label or prefix was removed.
    if (utf8_length(piece) < 2) continue;
    const std::string lower = to_lower_full(piece);
    if (std::ranges::find(names, std::string_view(lower)) != names.end()) continue;
    if (std::ranges::find(k_never_recipients, std::string_view(lower)) != k_never_recipients.end()) continue;
    return truncate_chars(piece, k_recipient_hint_max_chars);
  }
  return std::nullopt;
}

AppContext app_context_from_capture(const platform::ScreenCapture& capture, bool include_screen) {
  AppContext context;
  // Set before the early return below, so the application is still named when everything else is
  // withheld.
  if (capture.app_path) context.app_bundle_id = platform::exe_basename_lower(*capture.app_path);
  const bool excluded = capture.app_path && platform::is_excluded_app(*capture.app_path);
  if (excluded || !include_screen || capture.secure) return context;

  // The full title is kept for the addressee search further down; only the copy stored in the
  // context is cut.
  std::string title = capture.window_title ? normalize_whitespace(*capture.window_title) : std::string();
  if (!title.empty()) context.window_title = truncate_chars(title, k_title_max_chars);

  std::vector<std::string> excluded_texts;
  // Keeps the focused field's own content out of the screen text. Only a snippet equal to the
  // whole value is dropped, not one that merely contains it.
  if (capture.focused_value) excluded_texts.push_back(*capture.focused_value);
  std::string screen = join_screen_snippets(capture.snippets, excluded_texts);
  if (!screen.empty()) context.screen_context = std::move(screen);

  if (capture.to_field) {
    std::string to = normalize_whitespace(*capture.to_field);
    // Strips list separators at the ends only: "Ann; Bob;" becomes "Ann; Bob". A field holding
    // nothing else becomes empty and leaves the hint to the title.
    const auto first = to.find_first_not_of(" ,;");
    const auto last = to.find_last_not_of(" ,;");
    to = first == std::string::npos ? std::string() : to.substr(first, last - first + 1);
    if (!to.empty()) context.recipient_hint = truncate_chars(to, k_recipient_hint_max_chars);
  }
  if (!context.recipient_hint && context.app_bundle_id && !title.empty()) {
    context.recipient_hint = recipient_from_title(*context.app_bundle_id, title);
  }
  return context;
}

json::OrderedJson to_json(const AppContext& context) {
  json::OrderedJson out = json::OrderedJson::object();
  if (context.app_bundle_id) out["appBundleId"] = *context.app_bundle_id;
  if (context.window_title) out["windowTitle"] = *context.window_title;
  if (context.screen_context) out["screenContext"] = *context.screen_context;
  if (context.recipient_hint) out["recipientHint"] = *context.recipient_hint;
  return out;
}

}  // namespace tallowmere::dictation
