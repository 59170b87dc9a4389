// The text backend's shared pieces (caret windows, the
// never-read applications) and the simulated field that tests and the
// headless driver use in place of another application.
#include <gtest/gtest.h>

#include "platform/sim/text_sim.h"
#include "platform/text.h"

namespace tallowmere::platform {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CaretWindows, KeepWholeCharactersWithinTheUnitLimits) {
  // One character, four bytes in UTF-8 but two UTF-16 units, which makes counting bytes,
  // characters or units give different results below.
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string before, after;
    std::optional<DictationContext> expected;
  };
  // The limits are 300 units before the caret and 120 after it. In the fifth case 119 letters
  // leave one unit, too few for the emoji, so the text ends there; the "d" is dropped too although
  // it would fit, because the window must stay contiguous with the caret. Text on one side is
  // enough for a context, none on either gives nullopt.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"", "tail", DictationContext{"", "tail"}},
      // 180 emoji read before the caret: the last 150 (300 units) are kept.
      {repeat(emoji, 180), "", DictationContext{repeat(emoji, 150), ""}},
      // 299 units then an emoji that would cross 300: it is dropped with
      // everything before it.
      {emoji + repeat("b", 299), "", DictationContext{repeat("b", 299), ""}},
      {"x", repeat("c", 119) + emoji + "d", DictationContext{"x", repeat("c", 119)}},
      {"", repeat("c", 200), DictationContext{"", repeat("c", 120)}},
  };
  for (const auto& c : cases) EXPECT_EQ(caret_context_from(c.before, c.after), c.expected);
}

TEST(ExcludedApps, PasswordManagersAndThisProgramByBaseNameWithOrWithoutExe) {
  // These differ in path style, letter case, a leading blank and the .exe ending, and all must
  // still match.
  for (const char* path : {"C:\\Program Files\\1Password\\1Password.exe", "/usr/bin/keepassxc", "/opt/Bitwarden/bitwarden",
                           " KeePass.EXE ", "/usr/bin/tallowmere"}) {
    EXPECT_TRUE(is_excluded_app(path)) << path;
  }
  // The whole base name has to match, so a longer name that merely begins with an excluded one is
  // allowed. An empty base name matches nothing.
  for (const char* path : {"/usr/bin/gedit", "keepassxc-cli-helper", "", "/usr/bin/"}) {
    EXPECT_FALSE(is_excluded_app(path)) << path;
  }
  EXPECT_EQ(exe_stem("C:\\Windows\\NOTEPAD.EXE"), "NOTEPAD");
  // Removing the ending here would leave an empty name, so it is kept. The stem also keeps its
  // letter case, unlike the lowercased base name below.
  EXPECT_EQ(exe_stem(".exe"), ".exe");
  EXPECT_EQ(exe_basename_lower("/usr/bin/Slack"), "slack");
  EXPECT_EQ(exe_basename_lower("/usr/bin/ "), std::nullopt);
}

sim::SimFocus editable(std::string value, std::optional<std::size_t> caret = std::nullopt) {
  sim::SimFocus f;
  f.app = "gedit";
  f.field = FieldClass::Editable;
  f.value = std::move(value);
  f.caret = caret;
  return f;
}

TEST(SimText, CaretContextReadsAroundTheCaretAndNeverAPasswordField) {
  sim::SimText text;
  // Caret 6 lies just after the blank, which therefore belongs to the text before it.
  text.focus(editable("Hello world", 6));
  EXPECT_EQ(text.read_caret_context(), (DictationContext{"Hello ", "world"}));
  text.focus(editable(""));
  EXPECT_EQ(text.read_caret_context(), std::nullopt);
  auto secure = editable("hunter2");
  secure.field = FieldClass::Secure;
  text.focus(secure);
  EXPECT_EQ(text.read_caret_context(), std::nullopt);
  EXPECT_EQ(text.track_focused_field(), std::nullopt);
  // The refused tracking left no field to compare with, hence Undetermined rather than NotFocused.
  EXPECT_EQ(text.is_tracked_field_focused(), TrackedFocus::Undetermined);
}

TEST(SimText, TypesAtTheCaretAndRevisesOnlyTextEndingThere) {
  sim::SimText text;
  text.focus(editable("ab", 1));
  ASSERT_EQ(text.insert_text_native("\xF0\x9F\x98\x80X"), InsertStrategy::SendInput);
  EXPECT_EQ(text.field_value(), "a\xF0\x9F\x98\x80Xb");
  // The caret counts characters, not bytes: it moves from 1 to 3 for the emoji and the X, though
  // they take five bytes.
  EXPECT_EQ(text.caret(), 3u);
  // "Xb" does occur in the field, but the "b" lies after the caret. A revision may replace only
  // text that ends exactly at the caret, and a refused one leaves the field as it was.
  EXPECT_FALSE(text.revise_last_insertion("Xb", "Y"));
  EXPECT_TRUE(text.revise_last_insertion("\xF0\x9F\x98\x80X", "Y"));
  EXPECT_EQ(text.field_value(), "aYb");
}

TEST(SimText, TrackedFieldIsTakenOnceAndForgottenFieldsAreUndetermined) {
  sim::SimText text;
  text.focus(editable("draft"));
  EXPECT_EQ(text.track_focused_field(), "draft");
  EXPECT_EQ(text.is_tracked_field_focused(), TrackedFocus::Focused);
  text.focus(editable("elsewhere"));
  EXPECT_EQ(text.is_tracked_field_focused(), TrackedFocus::NotFocused);
  // The tracked text can be taken even while another field has the focus. Taking it clears it, so
  // the second call finds nothing.
  EXPECT_EQ(text.take_tracked_field_text(), "draft");
  EXPECT_EQ(text.take_tracked_field_text(), std::nullopt);
  EXPECT_EQ(text.track_focused_field(), "elsewhere");
  text.forget_tracked_field();
  EXPECT_EQ(text.is_tracked_field_focused(), TrackedFocus::Undetermined);
}

TEST(SimText, ScreenCaptureKeepsPasswordManagersAndPasswordFieldsUnread) {
  sim::SimText text;
  EXPECT_EQ(text.capture_screen_context(true), std::nullopt);  // no foreground window
  auto f = editable("my words");
  f.title = "  Inbox  ";
  f.screen = {"Ann", "Lunch?"};
  text.focus(f);
  auto full = text.capture_screen_context(true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->window_title, "Inbox");
  EXPECT_EQ(full->focused_value, "my words");
  EXPECT_EQ(full->snippets, (std::vector<std::string>{"Ann", "Lunch?"}));
  // Without permission to read the screen only the application's name is reported. The focus still
  // holds a title, a value and snippets, so their absence shows they were withheld.
  EXPECT_EQ(text.capture_screen_context(false), (ScreenCapture{{}, "gedit", {}, {}, {}, false}));
  f.app = "KeePassXC";
  text.focus(f);
  EXPECT_EQ(text.capture_screen_context(true), (ScreenCapture{{}, "KeePassXC", {}, {}, {}, false}));
  f.app = "gedit";
  f.field = FieldClass::Secure;
  text.focus(f);
  // The final flag tells a password field apart from an excluded application, which otherwise
  // yields the same bare capture.
  EXPECT_EQ(text.capture_screen_context(true), (ScreenCapture{{}, "gedit", {}, {}, {}, true}));
}

}  // namespace
}  // namespace tallowmere::platform
