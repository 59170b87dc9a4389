// The focused text field of other applications: classify it, insert text,
// correct the last insertion, read the text around the caret, name the
// foreground application, remember a target field and read the screen
// around it. Password fields and password managers are never read, captured
// or typed into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tallowmere::platform {

// The class of the focused field.
enum class FieldClass : std::uint8_t { Editable, Secure, NotEditable };

// "editable", "secure", "none".
constexpr std::string_view to_string(FieldClass field) {
  switch (field) {
    case FieldClass::Editable: return "editable";
    case FieldClass::Secure: return "secure";
    case FieldClass::NotEditable: break;
  }
  return "none";
}

// How the text reached the field.
enum class InsertStrategy : std::uint8_t { ValuePattern, SendInput, ClipboardPaste };

// "valuePattern", "sendInput", "clipboardPaste".
constexpr std::string_view to_string(InsertStrategy strategy) {
  switch (strategy) {
    case InsertStrategy::ValuePattern: return "valuePattern";
    case InsertStrategy::SendInput: return "sendInput";
    case InsertStrategy::ClipboardPaste: break;
  }
  return "clipboardPaste";
}

// The text right before and after the caret: at most 300 and 120 UTF-16
// code units, always whole characters.
struct DictationContext {
  std::string before;
  std::string after;
  bool operator==(const DictationContext&) const = default;
};

enum class TrackedFocus : std::uint8_t { NotFocused, Focused, Undetermined };

// The raw material of the dictation's screen context.
struct ScreenCapture {
  // Element names, field values and recognised text lines, in the order found.
  std::vector<std::string> snippets;
  // The foreground process's executable.
  std::optional<std::string> app_path;
  // Trimmed; absent when empty.
  std::optional<std::string> window_title;
  // The focused field's value, as read.
  std::optional<std::string> focused_value;
  // The value of the last editable field labelled "To".
  std::optional<std::string> to_field;
  // The focused element is a password field.
  bool secure = false;
  bool operator==(const ScreenCapture&) const = default;
};

// The refusal of every insertion into a password field.
inline constexpr std::string_view k_secure_field_refusal = "focused field is secure; refusing to insert";

class TextBackend {
 public:
  virtual ~TextBackend() = default;

  // Never fails: no focused element, or an answer that cannot be read, is
  // NotEditable.
  virtual FieldClass classify_focused_field() = 0;
  // An empty text answers SendInput without any input; a secure field fails
  // with permission denied (k_secure_field_refusal), nothing typed or copied.
  virtual std::expected<InsertStrategy, PlatformError> insert_text_native(std::string_view text) = 0;
  // The display name of the foreground application, if any.
  virtual std::optional<std::string> frontmost_app_info() = 0;
  // None for a password field, a field without a caret or an empty field.
  virtual std::optional<DictationContext> read_caret_context() = 0;
  // Replaces `previous`, expected to end at the caret, by `text`; false
  // (document untouched) when it is no longer where it was left.
  virtual bool revise_last_insertion(std::string_view previous, std::string_view text) = 0;
  // None only when there is no foreground window. Without include_screen
  // only app_path and secure are filled.
  virtual std::optional<ScreenCapture> capture_screen_context(bool include_screen) = 0;
  // Remembers the focused field and answers its text (none for a password
  // field or a field whose text cannot be read).
  virtual std::optional<std::string> track_focused_field() = 0;
  virtual TrackedFocus is_tracked_field_focused() = 0;
  // Answers the remembered field's text and forgets the field.
  virtual std::optional<std::string> take_tracked_field_text() = 0;
  virtual void forget_tracked_field() = 0;
};

// Typed text goes out in batches of at most 20 UTF-16 code units.
inline constexpr std::size_t k_type_batch_units = 20;
// The revision's select-backwards fallback selects at most this many
// characters.
inline constexpr std::size_t k_revise_fallback_max_chars = 1500;
// The caret context keeps this many UTF-16 units before and after the caret,
// out of the larger number of characters it reads.
inline constexpr std::size_t k_caret_before_units = 300;
inline constexpr std::size_t k_caret_after_units = 120;
inline constexpr std::size_t k_caret_before_read_chars = 360;
inline constexpr std::size_t k_caret_after_read_chars = 150;

// The longest suffix of `text` of at most `units` UTF-16 code units, whole
// characters only.
std::string utf16_window_suffix(std::string_view text, std::size_t units);
// The longest prefix of at most `units` UTF-16 code units, whole characters.
std::string utf16_window_prefix(std::string_view text, std::size_t units);
// The caret context from the text read before and after the caret; none
// when both windows are empty.
std::optional<DictationContext> caret_context_from(std::string_view before, std::string_view after);

// The part after the last '\\' or '/', trimmed, lower case; none when empty.
std::optional<std::string> exe_basename_lower(std::string_view path);
// The executable's base name with a final ".exe" removed (any case), trimmed.
std::optional<std::string> exe_stem(std::string_view path);
// Password managers and this program: never read, captured or typed about.
// Names compare with and without ".exe", so the Linux executables of the
// same programs count too.
bool is_excluded_app(std::string_view path);

}  // namespace tallowmere::platform
