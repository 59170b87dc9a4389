// The dictation's context from a captured window: what is kept, what is cut,
// what is never read, and whom a chat message is for.
#include <gtest/gtest.h>

#include "dictation/screen_context.h"

namespace tallowmere::dictation {
namespace {

using platform::ScreenCapture;

// Leaves the secure flag, the focused value and the To field at their defaults; a test that needs
// them sets them afterwards.
ScreenCapture capture(std::string app, std::string title, std::vector<std::string> snippets = {}) {
  ScreenCapture c;
  c.app_path = std::move(app);
  c.window_title = std::move(title);
  c.snippets = std::move(snippets);
  return c;
}

TEST(NormalizeWhitespace, CollapsesRunsAndDropsControls) {
  // Unicode spaces collapse like plain ones, while \x01 and \x7f vanish without leaving a space.
  // The literal is split after \x01 because the "c" would otherwise be read as a further hex
  // digit.
  EXPECT_EQ(normalize_whitespace("\t a\u00A0\u2003 b\r\n\x01" "c\x7f \u3000"), "a b c");
  EXPECT_EQ(normalize_whitespace(" \n "), "");
}

TEST(RecipientHint, FromChatTitles) {
  struct Case {
    const char* app;
    const char* title;
    std::optional<std::string> hint;
  };
  // Unread counters such as "(3)" and "(12+)", the DM mark in either case, the "Chat With" prefix
  // and the application's name are stripped. When only a section name such as "Home" or "Chat" is
  // left, there is no hint.
  const Case cases[] = {
      {"slack.exe", "(3) Ann Lee (DM) - Slack", "Ann Lee"},
      {"slack", "(12+) Ann Lee (dm) | Acme - Slack", "Ann Lee"},
      {"ms-teams.exe", "Chat With Bo Chen | Microsoft Teams", "Bo Chen"},
      {"teams.exe", "Chat | Activity - Microsoft Teams", std::nullopt},
      {"discord", "Home \u2014 Discord", std::nullopt},
      {"telegram-desktop", "Telegram Desktop \u2013 Carla", "Carla"},
      {"gedit", "Ann Lee - Slack", std::nullopt},  // not a chat application
      {"slack.exe", "(abc) Ann - Slack", "(abc) Ann"},  // not an unread counter
  };
  for (const auto& c : cases) EXPECT_EQ(recipient_from_title(c.app, c.title), c.hint) << c.title;
}

TEST(AppContextFromCapture, KeepsOnlyTheApplicationWhenItMustNotRead) {
  ScreenCapture secure = capture("C:\\Apps\\Slack.exe", "Ann (DM) - Slack", {"hello there"});
  secure.secure = true;
  // The application is the file name of its path in lower case, and it is kept even when nothing
  // else may be read.
  const AppContext app_only{"slack.exe", {}, {}, {}};
  EXPECT_EQ(app_context_from_capture(secure, true), app_only);
  EXPECT_EQ(app_context_from_capture(capture("C:\\Apps\\Slack.exe", "Ann (DM) - Slack"), false), app_only);
  // The capture is not marked secure and reading is allowed, so the application alone is the
  // reason for withholding the title and the snippet.
  EXPECT_EQ(app_context_from_capture(capture("C:\\1Password\\1Password.exe", "Vault", {"secret"}), true),
            (AppContext{"1password.exe", {}, {}, {}}));
}

TEST(AppContextFromCapture, JoinsDistinctSnippetsWithoutTheFieldBeingTyped) {
  // "hello world" repeats the first snippet once spaces and case are ignored, and the single
  // character "x" is left out.
  ScreenCapture c = capture("/usr/bin/gedit", "  Notes \n  draft ", {"Hello  World", "hello world", "x", "my draft", "Bye"});
  // Matches the snippet "my draft" only after the same folding of spaces and case, which is what
  // removes it.
  c.focused_value = "  my   DRAFT ";
  const AppContext context = app_context_from_capture(c, true);
  EXPECT_EQ(context.app_bundle_id, "gedit");
  EXPECT_EQ(context.window_title, "Notes draft");
  EXPECT_EQ(context.screen_context, "Hello World\nBye");
  EXPECT_EQ(context.recipient_hint, std::nullopt);
  // A missing hint leaves out its key instead of writing null.
  EXPECT_EQ(json::dump(to_json(context)),
            R"({"appBundleId":"gedit","windowTitle":"Notes draft","screenContext":"Hello World\nBye"})");
}

TEST(AppContextFromCapture, ToFieldWinsOverTheTitleInAnyApplication) {
  ScreenCapture c = capture("thunderbird", "Write: Lunch");
  // Surrounding spaces and trailing separators are stripped from the address.
  c.to_field = "   ann@example.com, ;";
  EXPECT_EQ(app_context_from_capture(c, true).recipient_hint, "ann@example.com");
}

TEST(JoinScreenSnippets, StopsAtTwentyFiveHundredCharacters) {
  const std::string long_line(2490, 'a');
  // 2490 + line feed leaves 9 characters for the next snippet.
  EXPECT_EQ(join_screen_snippets({long_line, "bbbbbbbbbbbbbbbbbbbb", "cc"}, {}), long_line + "\nbbbbbbbbb");
  const std::string almost(2498, 'a');
  // Only one character would be left: the snippet is not cut that short.
  EXPECT_EQ(join_screen_snippets({almost, "bbbb", "cc"}, {}), almost);
  // Characters, not bytes: 2500 two-byte characters fit exactly.
  std::string wide;
  // This is 5000 bytes, so a limit counted in bytes would cut it in half.
  for (int i = 0; i < 2500; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(join_screen_snippets({wide, "more"}, {}), wide);
  // Three characters are six bytes; the cut must not split a character.
  EXPECT_EQ(truncate_chars(wide, 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace tallowmere::dictation
