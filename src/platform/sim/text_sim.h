// The simulated desktop's focused field and foreground window, for tests and
// the headless driver: scripted with focus(), reporting every insertion and
// revision as {"sim":"insert",…} / {"sim":"revise",…}.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "util/json.h"

namespace tallowmere::platform::sim {

// Where a simulated object reports what a user would see, one JSON object
// per happening, keys in the order written.
using SimReport = std::function<void(const json::OrderedJson&)>;

// One foreground window and its focused field.
struct SimFocus {
  // The foreground executable's base name, as the frontmost application
  // reports it; none: no foreground window.
  std::optional<std::string> app;
  FieldClass field = FieldClass::NotEditable;
  std::string value;
  // In characters from the start of the value; none: at its end.
  std::optional<std::size_t> caret;
  std::optional<std::string> title;
  // What the window shows besides the field.
  std::vector<std::string> screen;
  // An editable field labelled "To" and its value.
  std::optional<std::string> to;
  // The clipboard refuses every write.
  bool clipboard_unavailable = false;
};

class SimText final : public TextBackend {
 public:
  explicit SimText(SimReport report = {});
  ~SimText() override;

  // Moves the focus to a new field (the old one keeps its text, reachable
  // only through a tracked reference).
  void focus(SimFocus focus);
  // The focused field's value and caret (in characters).
  std::string field_value() const;
  std::size_t caret() const;
  std::string clipboard() const;

  FieldClass classify_focused_field() override;
  std::expected<InsertStrategy, PlatformError> insert_text_native(std::string_view text) override;
  std::optional<std::string> frontmost_app_info() override;
  std::optional<DictationContext> read_caret_context() override;
  bool revise_last_insertion(std::string_view previous, std::string_view text) override;
  std::optional<ScreenCapture> capture_screen_context(bool include_screen) override;
  std::optional<std::string> track_focused_field() override;
  TrackedFocus is_tracked_field_focused() override;
  std::optional<std::string> take_tracked_field_text() override;
  void forget_tracked_field() override;

 private:
  struct Field;
  void report(const json::OrderedJson& line) const;

  mutable std::mutex mutex_;
  SimReport report_;
  SimFocus window_;
  std::shared_ptr<Field> field_;
  std::shared_ptr<Field> tracked_;
  std::string clipboard_;
};

// Reads a {"sim":"focus",…} line into a focus; the error names the bad key.
std::expected<SimFocus, std::string> parse_sim_focus(const json::OrderedJson& line);

}  // namespace tallowmere::platform::sim
