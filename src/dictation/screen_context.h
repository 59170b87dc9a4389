// The dictation's context for the clean-up service, condensed from what the
// text backend captured of the foreground window: which application, the
// cleaned title, the visible text and, in chat applications, who the
// message is for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "util/json.h"

namespace tallowmere::dictation {

struct AppContext {
  std::optional<std::string> app_bundle_id;   // "appBundleId"
  std::optional<std::string> window_title;    // "windowTitle"
  std::optional<std::string> screen_context;  // "screenContext"
  std::optional<std::string> recipient_hint;  // "recipientHint"
  bool operator==(const AppContext&) const = default;
};

inline constexpr std::size_t k_title_max_chars = 160;
inline constexpr std::size_t k_screen_context_max_chars = 2500;
inline constexpr std::size_t k_recipient_hint_max_chars = 80;

// Drops control characters, turns each run of white space into one blank,
// and leaves no blank at either end.
std::string normalize_whitespace(std::string_view text);
// The first n characters (code points).
std::string truncate_chars(std::string_view text, std::size_t n);
// Distinct snippets (compared normalised and in lower case, at least two
// characters, none equal to an excluded text) joined by line feeds, at most
// 2500 characters.
std::string join_screen_snippets(const std::vector<std::string>& snippets,
                                 const std::vector<std::string>& excluded);
// The application names a chat application shows in its titles, by its
// executable's lower-case base name; empty for other applications.
std::vector<std::string_view> chat_app_names(std::string_view app_id);
// The addressee in a chat application's window title, if any.
std::optional<std::string> recipient_from_title(std::string_view app_id, std::string_view title);
// The context from a capture; include_screen false keeps the application
// only, as do a password manager and a password field.
AppContext app_context_from_capture(const platform::ScreenCapture& capture, bool include_screen);
// The UI's JSON: absent fields left out, keys in the record's order.
json::OrderedJson to_json(const AppContext& context);

}  // namespace tallowmere::dictation
