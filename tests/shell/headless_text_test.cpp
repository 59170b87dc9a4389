// The simulated focused field through the headless driver: focus lines in,
// insertions and revisions out, and the text commands' replies in key order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/headless_session.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Follows text into and out of a simulated focused field, through the running driver. A focus line
// sets the app, field kind, value and caret; later commands act on that state until another focus
// line replaces it, so the steps of a table must stay in order. Each command's answer is checked
// in full, and this helper then collects the simulated insertions and revisions in the order they
// were reported.
std::vector<std::string> sim_lines(const HeadlessSession& session) {
  std::vector<std::string> out;
  for (const auto& line : session.seen()) {
    if (line.contains("sim")) out.push_back(json::dump(line));
  }
  return out;
}

TEST(HeadlessTextTest, EveryStrategyAndTheRevisionThroughTheDriver) {
  HeadlessSession session;
  struct Step {
    const char* focus;  // sent before the command, when set
    const char* cmd;
    OrderedJson args;
    const char* answer;
  };
  // The strategy follows the field: an empty editable one takes its value directly, one that
  // already holds "Hello" gets simulated input, and a window with no field gets a clipboard paste.
  // The same replacement succeeds once and then returns false, because " wrold" is no longer the
  // last insertion. A secure field refuses text altogether.
  const Step steps[] = {
      {R"({"sim":"focus","app":"gedit","field":"editable","value":"","title":"Notes"})", "focused_field", {},
       R"({"id":1,"ok":"editable"})"},
      {nullptr, "insert_text", {{"text", "Hello"}},
       R"({"id":2,"ok":{"strategy":"valuePattern","frontmostApp":"gedit","slackMentionsTagged":0}})"},
      {nullptr, "insert_text", {{"text", " wrold"}},
       R"({"id":3,"ok":{"strategy":"sendInput","frontmostApp":"gedit","slackMentionsTagged":0}})"},
      {nullptr, "replace_last_insertion", {{"previous", " wrold"}, {"replacement", " world"}}, R"({"id":4,"ok":true})"},
      {nullptr, "replace_last_insertion", {{"previous", " wrold"}, {"replacement", " world"}}, R"({"id":5,"ok":false})"},
      {R"({"sim":"focus","app":"Slack","field":"none"})", "insert_text", {{"text", "copied"}},
       R"({"id":6,"ok":{"strategy":"clipboardPaste","frontmostApp":"Slack","slackMentionsTagged":0}})"},
      {R"({"sim":"focus","field":"secure","caret":0,"screen":["x"]})", "focused_field", {}, R"({"id":7,"ok":"secure"})"},
      {nullptr, "insert_text", {{"text", "hunter2"}},
       R"({"id":8,"err":"permission denied: focused field is secure; refusing to insert"})"},
  };
  // Raised before each command, so the ids run from 1 to 8 as written in the expected answers.
  int id = 0;
  for (const Step& step : steps) {
    // The focus line goes first and its result is not waited for; the command after it must
    // already see the new field.
    if (step.focus) session.send(step.focus);
    session.send_json(OrderedJson{{"id", ++id}, {"cmd", step.cmd}, {"args", step.args}});
    EXPECT_EQ(json::dump(session.answer(OrderedJson(id))), step.answer) << step.cmd;
  }
  // Comparing the whole list also shows what is absent: the revision that returned false and the
  // refused insertion report nothing.
  EXPECT_EQ(sim_lines(session), (std::vector<std::string>{
                                    R"({"sim":"insert","strategy":"valuePattern","text":"Hello"})",
                                    R"({"sim":"insert","strategy":"sendInput","text":" wrold"})",
                                    R"({"sim":"revise","previous":" wrold","text":" world"})",
                                    R"({"sim":"insert","strategy":"clipboardPaste","text":"copied"})",
                                }));
  EXPECT_EQ(session.finish(), 0);
}

TEST(HeadlessTextTest, DictationContextCommandsReadTheFocusedWindow) {
  HeadlessSession session;
  struct Step {
    const char* focus;
    const char* cmd;
    OrderedJson args;
    // Only the value after "ok"; the id and the rest of the line are added when comparing.
    const char* ok;
  };
  // Caret 7 splits "See you at" after "See you". On screen, "LUNCH? " repeats "lunch?" apart from
  // case and a trailing space, so it is left out, as is "x". The title gives "Ann Lee" as
  // recipient, without the count and the "(DM)". Tracking outlasts the move to another app: the
  // field is no longer focused, yet its text can still be read, once, and then gives null. In a
  // secure field only the app's id is given, even when the screen is asked for.
  const Step steps[] = {
      {nullptr, "tracked_field_focused", {}, "null"},
      {nullptr, "dictation_screen_context", {{"includeScreen", true}}, "null"},  // no foreground window
      {R"({"sim":"focus","app":"Slack","field":"editable","value":"See you at","caret":7,)"
       R"("title":"(2) Ann Lee (DM) - Acme - Slack","screen":["Ann Lee","lunch?","LUNCH? ","x"]})",
       "frontmost_app", {}, R"("Slack")"},
      {nullptr, "dictation_context", {}, R"({"before":"See you","after":" at"})"},
      {nullptr, "dictation_screen_context", {{"includeScreen", true}},
       R"({"appBundleId":"slack","windowTitle":"(2) Ann Lee (DM) - Acme - Slack","screenContext":"Ann Lee\nlunch?","recipientHint":"Ann Lee"})"},
      {nullptr, "dictation_screen_context", {{"includeScreen", false}}, R"({"appBundleId":"slack"})"},
      {nullptr, "track_dictation_field", {}, R"("See you at")"},
      {nullptr, "tracked_field_focused", {}, "true"},
      {R"({"sim":"focus","app":"KeePassXC","field":"secure"})", "tracked_field_focused", {}, "false"},
      {nullptr, "dictation_context", {}, "null"},
      {nullptr, "dictation_screen_context", {{"includeScreen", true}}, R"({"appBundleId":"keepassxc"})"},
      {nullptr, "read_tracked_field", {}, R"("See you at")"},
      {nullptr, "read_tracked_field", {}, "null"},
      {nullptr, "clear_tracked_field", {}, "null"},
      {nullptr, "set_dictation_vocab", {{"terms", {" Kelu ", "Kelu", "Tallowmere"}}}, "null"},
  };
  int id = 0;
  for (const Step& step : steps) {
    if (step.focus) session.send(step.focus);
    session.send_json(OrderedJson{{"id", ++id}, {"cmd", step.cmd}, {"args", step.args}});
    // The doubled braces are literal braces to the formatter; the single ones take the id and the
    // expected value.
    EXPECT_EQ(json::dump(session.answer(OrderedJson(id))), fmt::format(R"({{"id":{},"ok":{}}})", id, step.ok))
        << step.cmd;
  }
  EXPECT_EQ(session.finish(), 0);
}

TEST(HeadlessTextTest, BadFocusLinesAreNamed) {
  HeadlessSession session;
  // Each line has one bad member, and the message must name that member and say what it accepts.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":1,"sim":"focus","field":"password"})", R"("field" must be "editable", "secure" or "none")"},
      {R"({"id":2,"sim":"focus","caret":-1})", R"("caret" must be a character count)"},
      {R"({"id":3,"sim":"focus","screen":"x"})", R"("screen" must be an array of strings)"},
      {R"({"id":4,"sim":"focus","app":5})", R"("app" must be a string)"},
  };
  for (const auto& [line, error] : bad) {
    session.send(line);
    OrderedJson out = session.next();
    // A missing "error" reads as an empty string, so it fails the comparison instead of throwing.
    EXPECT_EQ(out.value("error", ""), error) << line;
  }
  // Four refused lines in a row must leave the driver able to end normally.
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
