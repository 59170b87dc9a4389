// The focused text field of other applications: classify it, insert text,
// correct the last insertion, and name the foreground application.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tallowmere::platform {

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

// Classes of classify_focused_field.
inline constexpr int k_field_editable = 0;
inline constexpr int k_field_secure = 1;
inline constexpr int k_field_none = 2;

class TextBackend {
 public:
  virtual ~TextBackend() = default;

  // 0 editable, 1 secure (a password field), 2 nothing editable. Never fails.
  virtual int classify_focused_field() = 0;
  // An empty text answers SendInput without any input; a secure field fails
  // with permission denied, detail "focused field is secure; refusing to insert".
  virtual std::expected<InsertStrategy, PlatformError> insert_text_native(std::string_view text) = 0;
  // The display name of the foreground application, if any.
  virtual std::optional<std::string> frontmost_app_info() = 0;
  // Replaces the text inserted last; false (document untouched) when that
  // text is no longer where it was left.
  virtual bool revise_last_insertion(std::string_view previous, std::string_view replacement) = 0;
};

}  // namespace tallowmere::platform
