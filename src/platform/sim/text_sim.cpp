// The simulated field keeps its text as code points so that the caret, which
// counts characters, never splits one.
#include "platform/sim/text_sim.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.h"

namespace tallowmere::platform::sim {

// Held by shared_ptr so that field_ and tracked_ can point to one object; pointer equality is what
// makes two fields the same. The caret is an index into `value` and stays between 0 and its size.
struct SimText::Field {
  FieldClass field_class = FieldClass::NotEditable;
  std::u32string value;
  std::size_t caret = 0;
};

// field_ is non-null from the start, which lets the methods dereference it without a check.
SimText::SimText(SimReport report) : report_(std::move(report)), field_(std::make_shared<Field>()) {}

SimText::~SimText() = default;

// Callers release mutex_ first, so that the sink may query this object.
void SimText::report(const json::OrderedJson& line) const {
  if (report_) report_(line);
}

void SimText::focus(SimFocus focus) {
  // A new object for each focus, even with identical contents, so a field tracked earlier counts
  // as left, while tracked_ keeps its text alive.
  auto field = std::make_shared<Field>();
  field->field_class = focus.field;
  field->value = utf8_to_u32(focus.value);
  // No caret means the end, and one past the end is pulled back: for "abc", none and 9 both give
  // 3, and 1 stays 1.
  field->caret = std::min(focus.caret.value_or(field->value.size()), field->value.size());
  // The field is complete before the lock is taken; window and field then change together.
  std::lock_guard lock(mutex_);
  window_ = std::move(focus);
  field_ = std::move(field);
}

std::string SimText::field_value() const {
  std::lock_guard lock(mutex_);
  return u32_to_utf8(field_->value);
}

std::size_t SimText::caret() const {
  std::lock_guard lock(mutex_);
  return field_->caret;
}

std::string SimText::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

FieldClass SimText::classify_focused_field() {
  std::lock_guard lock(mutex_);
  return field_->field_class;
}

std::expected<InsertStrategy, PlatformError> SimText::insert_text_native(std::string_view text) {
  // Empty text succeeds before the field is looked at, even a secure one, and is not reported.
  if (text.empty()) return InsertStrategy::SendInput;
  InsertStrategy strategy = InsertStrategy::SendInput;
  {
    std::lock_guard lock(mutex_);
    Field& field = *field_;
    if (field.field_class == FieldClass::Secure) {
      return std::unexpected(PlatformError::permission_denied(std::string(k_secure_field_refusal)));
    }
    // With no field to type into, the text replaces the clipboard's content and the simulated
    // field stays unchanged.
    if (field.field_class == FieldClass::NotEditable) {
      if (window_.clipboard_unavailable) {
        return std::unexpected(PlatformError::os(
            "clipboard set: The native clipboard is not accessible due to being held by another party."));
      }
      clipboard_ = std::string(text);
      strategy = InsertStrategy::ClipboardPaste;
    } else {
      const std::u32string inserted = utf8_to_u32(text);
      // Setting the value is only for an empty field: it would replace any
      // text already there. Otherwise the words are typed at the caret.
      strategy = field.value.empty() ? InsertStrategy::ValuePattern : InsertStrategy::SendInput;
      field.value.insert(field.caret, inserted);
      // Both sides count code points, not bytes: two inserted characters that take five UTF-8
      // bytes move the caret from 3 to 5.
      field.caret += inserted.size();
    }
  }
  json::OrderedJson line = json::OrderedJson::object();
  line["sim"] = "insert";
  line["strategy"] = to_string(strategy);
  line["text"] = std::string(text);
  report(line);
  return strategy;
}

std::optional<std::string> SimText::frontmost_app_info() {
  std::lock_guard lock(mutex_);
  return window_.app;
}

std::optional<DictationContext> SimText::read_caret_context() {
  std::lock_guard lock(mutex_);
  const Field& field = *field_;
  if (field.field_class != FieldClass::Editable) return std::nullopt;
  // More characters are read than kept, as a real field's character unit
  // and UTF-16 units differ; the windows make the limits exact.
  const std::size_t from = field.caret > k_caret_before_read_chars ? field.caret - k_caret_before_read_chars : 0;
  // The comparison above keeps the unsigned subtraction from wrapping: with the caret at 5 and a
  // limit of 5 or more, `from` is 0. The caret never exceeds the size, as substr() requires of a
  // start, and substr() itself shortens a length that runs past the end.
  const std::u32string_view value = field.value;
  return caret_context_from(u32_to_utf8(value.substr(from, field.caret - from)),
                            u32_to_utf8(value.substr(field.caret, k_caret_after_read_chars)));
}

// Replaces `previous` only while it still stands directly before the caret; otherwise the field is
// left alone, nothing is reported and the result is false.
bool SimText::revise_last_insertion(std::string_view previous, std::string_view text) {
  if (previous.empty() || text.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    Field& field = *field_;
    if (field.field_class != FieldClass::Editable) return false;
    const std::u32string old_text = utf8_to_u32(previous);
    // Guards the subtraction below against wrapping: six characters cannot end at caret 4.
    if (old_text.size() > field.caret) return false;
    // For "say helo now" with the caret at 8 and `previous` "helo", start is 4; revising to
    // "hello" gives "say hello now" and caret 9.
    const std::size_t start = field.caret - old_text.size();
    if (std::u32string_view(field.value).substr(start, old_text.size()) != old_text) return false;
    const std::u32string new_text = utf8_to_u32(text);
    field.value.replace(start, old_text.size(), new_text);
    field.caret = start + new_text.size();
  }
  json::OrderedJson line = json::OrderedJson::object();
  line["sim"] = "revise";
  line["previous"] = std::string(previous);
  line["text"] = std::string(text);
  report(line);
  return true;
}

// Collects in stages and stops early: no app gives nothing, an excluded app only its path, a
// secure field the path and the flag. Title, value and snippets need `include_screen`.
std::optional<ScreenCapture> SimText::capture_screen_context(bool include_screen) {
  std::lock_guard lock(mutex_);
  if (!window_.app) return std::nullopt;
  ScreenCapture capture;
  capture.app_path = window_.app;
  // Comes before the secure test, so an excluded app's secure field is not flagged.
  if (is_excluded_app(*window_.app)) return capture;
  if (field_->field_class == FieldClass::Secure) {
    capture.secure = true;
    return capture;
  }
  if (!include_screen) return capture;
  if (window_.title) {
    std::string title(trim_white_space(*window_.title));
    if (!title.empty()) capture.window_title = std::move(title);
  }
  if (field_->field_class == FieldClass::Editable) capture.focused_value = u32_to_utf8(field_->value);
  capture.snippets = window_.screen;
  // Kept both on its own and as the last snippet; trimming only decides whether it is blank, and
  // the stored text is untrimmed.
  if (window_.to && !trim_white_space(*window_.to).empty()) {
    capture.to_field = window_.to;
    capture.snippets.push_back(*window_.to);
  }
  return capture;
}

std::optional<std::string> SimText::track_focused_field() {
  std::lock_guard lock(mutex_);
  if (field_->field_class != FieldClass::Editable) return std::nullopt;
  // Shares the field instead of copying its text, so later insertions and revisions are seen
  // through it. A failed attempt returns above and leaves an earlier tracked field in place.
  tracked_ = field_;
  return u32_to_utf8(field_->value);
}

TrackedFocus SimText::is_tracked_field_focused() {
  std::lock_guard lock(mutex_);
  if (!tracked_) return TrackedFocus::Undetermined;
  // Compares objects, not contents: focusing an identical field again gives NotFocused.
  return tracked_ == field_ ? TrackedFocus::Focused : TrackedFocus::NotFocused;
}

std::optional<std::string> SimText::take_tracked_field_text() {
  std::lock_guard lock(mutex_);
  // Ends the tracking whatever the result, so a second call returns nullopt. The text is the
  // field's latest, even after the focus has moved on.
  auto field = std::exchange(tracked_, nullptr);
  if (!field || field->field_class != FieldClass::Editable) return std::nullopt;
  return u32_to_utf8(field->value);
}

void SimText::forget_tracked_field() {
  std::lock_guard lock(mutex_);
  tracked_.reset();
}

std::expected<SimFocus, std::string> parse_sim_focus(const json::OrderedJson& line) {
  SimFocus focus;
  auto optional_string = [&](const char* key, std::optional<std::string>& out) -> std::expected<void, std::string> {
    // Absent and null both leave `out` as it was.
    if (!line.contains(key) || line[key].is_null()) return {};
    if (!line[key].is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
    out = line[key].get<std::string>();
    return {};
  };
  if (auto r = optional_string("app", focus.app); !r) return std::unexpected(r.error());
  if (auto r = optional_string("title", focus.title); !r) return std::unexpected(r.error());
  if (auto r = optional_string("to", focus.to); !r) return std::unexpected(r.error());
  // Null is not taken as absent here: it matches none of the three names and is an error.
  if (line.contains("field")) {
    const auto& field = line["field"];
    if (field == "editable") {
      focus.field = FieldClass::Editable;
    } else if (field == "secure") {
      focus.field = FieldClass::Secure;
    } else if (field == "none") {
      focus.field = FieldClass::NotEditable;
    } else {
      return std::unexpected(std::string("\"field\" must be \"editable\", \"secure\" or \"none\""));
    }
  }
  std::optional<std::string> value;
  if (auto r = optional_string("value", value); !r) return std::unexpected(r.error());
  focus.value = value.value_or("");
  if (line.contains("caret") && !line["caret"].is_null()) {
    // Rejects -1 and 2.5 alike; a count past the end is accepted here and pulled back by focus().
    if (!line["caret"].is_number_unsigned()) return std::unexpected(std::string("\"caret\" must be a character count"));
    focus.caret = line["caret"].get<std::size_t>();
  }
  if (line.contains("screen") && !line["screen"].is_null()) {
    const auto& screen = line["screen"];
    if (!screen.is_array()) return std::unexpected(std::string("\"screen\" must be an array of strings"));
    for (const auto& snippet : screen) {
      if (!snippet.is_string()) return std::unexpected(std::string("\"screen\" must be an array of strings"));
      focus.screen.push_back(snippet.get<std::string>());
    }
  }
  return focus;
}

}  // namespace tallowmere::platform::sim
