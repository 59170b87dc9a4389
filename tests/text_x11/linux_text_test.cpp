// The Linux text backend against a real GTK window: the accessibility tree
// classifies and fills its fields, XTest types into them, the revision and
// the caret context read them back, and Tesseract reads its label.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/ocr_tesseract.h"
#include "platform/linux/text_linux.h"
#include "platform/linux/text_x11.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tallowmere::platform::linux_text {
namespace {

using namespace std::chrono_literals;

bool no_display() {
  if (const char* why = std::getenv("TALLOWMERE_NO_DISPLAY")) {
    std::fprintf(stderr, "skipped: %s\n", why);
    return true;
  }
  return std::getenv("DISPLAY") == nullptr;
}

// The test window, its output read line by line with deadlines.
class TextWindow {
 public:
  TextWindow() : child_({TALLOWMERE_BINARY_DIR "/tests/tallowmere-text-window"}, {}) {
    auto ready = line_starting("ready ");
    if (ready) xid_ = std::stoul(ready->substr(6));
  }
  ~TextWindow() { child_.write_line("quit"); }

  unsigned long xid() const { return xid_; }

  bool focus(const std::string& name) {
    child_.write_line("focus " + name);
    return line_starting("focused " + name).has_value();
  }

  // Waits until the entry holds exactly `text`.
  bool wait_text(const std::string& name, const std::string& text) {
    if (texts_[name] == text) return true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      record(*line);
      if (texts_[name] == text) return true;
    }
    return false;
  }

  // The entries' texts as the window has them now.
  json::Json texts() {
    child_.write_line("texts");
    auto line = line_starting("{\"filled\"");
    return line ? *json::parse_strict(*line) : json::Json();
  }

 private:
  std::optional<std::string> line_starting(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
      record(*line);
    }
    return std::nullopt;
  }
  void record(const std::string& line) {
    auto parsed = json::parse_strict(line);
    if (parsed && parsed->is_object() && parsed->contains("changed")) {
      texts_[(*parsed)["changed"].get<std::string>()] = (*parsed)["text"].get<std::string>();
    }
  }

  test::ChildProcess child_;
  unsigned long xid_ = 0;
  std::map<std::string, std::string> texts_{{"plain", ""}, {"filled", "Dear Ann, "}, {"password", ""}};
};

// The accessibility bus is started on demand by the session bus. Its socket
// goes into the runtime folder, which must be this run's own: other display
// tests on the machine start buses of their own at the same time.
void private_accessibility_bus_folder() {
  static test::TempDir* runtime = new test::TempDir();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&env, "{ss}", "XDG_RUNTIME_DIR", runtime->path().c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  g_object_unref(bus);
  setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
}

class LinuxTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!no_display()) private_accessibility_bus_folder();
  }

  void SetUp() override {
    if (no_display()) GTEST_SKIP() << "no X display";
    window_ = std::make_unique<TextWindow>();
    ASSERT_NE(window_->xid(), 0u) << "the test window did not come up";
    LinuxTextOptions options;
    options.set_clipboard = [this](const std::string& text) -> std::expected<void, std::string> {
      clipboard_.push_back(text);
      return {};
    };
    backend_ = make_linux_text_backend(std::move(options));
  }

  // GTK moves its focus at once, but the accessibility tree hears of it
  // through an event, which a loaded machine delivers late: the field counts
  // as focused once the backend sees it so (`seen`).
  bool focus(const std::string& name, const std::function<bool()>& seen) {
    if (!window_->focus(name)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!seen()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The text before the caret tells the two writable fields apart (an empty
  // field may have no caret context at all).
  bool focus_field(const std::string& name, const std::string& before) {
    return focus(name, [&] {
      if (backend_->classify_focused_field() != FieldClass::Editable) return false;
      const auto context = backend_->read_caret_context();
      return before.empty() ? !context || context->before.empty() : context == DictationContext{before, ""};
    });
  }

  std::unique_ptr<TextWindow> window_;
  std::unique_ptr<TextBackend> backend_;
  std::vector<std::string> clipboard_;
};

TEST_F(LinuxTextTest, PasswordFieldIsSecureAndNothingReachesIt) {
  ASSERT_TRUE(focus("password", [&] { return backend_->classify_focused_field() == FieldClass::Secure; }));
  EXPECT_EQ(backend_->classify_focused_field(), FieldClass::Secure);
  auto inserted = backend_->insert_text_native("hunter2");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), PlatformError::permission_denied("focused field is secure; refusing to insert"));
  EXPECT_EQ(backend_->read_caret_context(), std::nullopt);
  EXPECT_EQ(backend_->track_focused_field(), std::nullopt);
  EXPECT_FALSE(backend_->revise_last_insertion("a", "b"));
  EXPECT_TRUE(clipboard_.empty());
  EXPECT_EQ(window_->texts()["password"], "");
}

TEST_F(LinuxTextTest, EmptyFieldGetsItsValueAndAFilledOneIsTypedInto) {
  ASSERT_TRUE(focus_field("plain", ""));
  EXPECT_EQ(backend_->classify_focused_field(), FieldClass::Editable);
  EXPECT_EQ(backend_->insert_text_native("hello world"), InsertStrategy::ValuePattern);
  EXPECT_TRUE(window_->wait_text("plain", "hello world"));

  ASSERT_TRUE(focus_field("filled", "Dear Ann, "));
  // 45 UTF-16 units, an emoji and accents among them: three batches.
  const std::string words = "caf\xC3\xA9 \xF0\x9F\x98\x80 at noon, then the budget review!";
  EXPECT_EQ(backend_->insert_text_native(words), InsertStrategy::SendInput);
  EXPECT_TRUE(window_->wait_text("filled", "Dear Ann, " + words));
  EXPECT_EQ(backend_->read_caret_context(), (DictationContext{"Dear Ann, " + words, ""}));

  EXPECT_FALSE(backend_->revise_last_insertion("not what was typed", "x"));
  EXPECT_TRUE(backend_->revise_last_insertion(words, "lunch at one."));
  EXPECT_TRUE(window_->wait_text("filled", "Dear Ann, lunch at one."));
  EXPECT_TRUE(clipboard_.empty());
}

TEST_F(LinuxTextTest, ForegroundApplicationAndTrackedField) {
  EXPECT_EQ(backend_->frontmost_app_info(), "tallowmere-text-window");
  ASSERT_TRUE(focus_field("filled", "Dear Ann, "));
  EXPECT_EQ(backend_->track_focused_field(), "Dear Ann, ");
  EXPECT_EQ(backend_->is_tracked_field_focused(), TrackedFocus::Focused);
  ASSERT_TRUE(focus_field("plain", ""));
  EXPECT_EQ(backend_->is_tracked_field_focused(), TrackedFocus::NotFocused);
  EXPECT_EQ(backend_->take_tracked_field_text(), "Dear Ann, ");
  EXPECT_EQ(backend_->take_tracked_field_text(), std::nullopt);
  EXPECT_EQ(backend_->is_tracked_field_focused(), TrackedFocus::Undetermined);
}

TEST_F(LinuxTextTest, ScreenContextAndRecognisedWordsOfTheWindow) {
  ASSERT_TRUE(focus_field("plain", ""));
  auto capture = backend_->capture_screen_context(true);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->app_path && capture->app_path->ends_with("/tallowmere-text-window"));
  EXPECT_EQ(capture->window_title, "Text test window");
  EXPECT_NE(std::find(capture->snippets.begin(), capture->snippets.end(), "Dear Ann,"), capture->snippets.end());

  X11Desktop desktop;
  auto image = desktop.capture_window(window_->xid());
  ASSERT_TRUE(image);
  auto lines = recognize_lines(image->bgra.data(), image->width, image->height);
  ASSERT_TRUE(lines) << lines.error();
  std::string all;
  for (const auto& line : *lines) all += line + "\n";
  EXPECT_NE(all.find("Quarterly budget review"), std::string::npos) << all;
}

}  // namespace
}  // namespace tallowmere::platform::linux_text
