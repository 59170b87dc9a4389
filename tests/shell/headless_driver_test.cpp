// The headless driver as outside checks use it: the built program, JSON
// lines on its standard input and output.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless_session.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Runs the built program as a child process and talks to it in JSON lines, one session per test or
// per case. A command line carries an id, and its answer repeats that id with either "ok" or
// "err"; a line that cannot be accepted at all gets "error" instead. Events and simulated actions
// arrive between the answers and are kept by the session for later checks. Answers are compared as
// whole dumped lines, so key order matters, which is why the ordered parser is used here. It
// dereferences its result directly, so it must be given valid JSON.
OrderedJson parse(std::string_view text) { return *json::parse_strict_ordered(text); }

TEST(HeadlessDriverTest, AnswersEveryInvocationOnceByItsId) {
  HeadlessSession session;
  struct Case {
    const char* line;
    // The command name is copied in exactly as sent: "app_about " with its trailing space leaves
    // two spaces before "not found", and so does the empty name.
    const char* answer;  // the whole expected output line
  };
  const Case cases[] = {
      // Names are matched byte for byte.
      {R"({"id":1,"cmd":"App_about"})", R"({"id":1,"err":"Command App_about not found"})"},
      {R"({"id":2,"cmd":"app_about "})", R"({"id":2,"err":"Command app_about  not found"})"},
      {R"({"id":"s","cmd":""})", R"({"id":"s","err":"Command  not found"})"},
      // Arguments: missing, bytes, array payload, extra keys and `state` ignored.
      {R"({"id":3,"cmd":"open_url","args":{}})",
       R"({"id":3,"err":"invalid args `url` for command `open_url`: command open_url missing required key url"})"},
      {R"({"id":4,"cmd":"open_url","bytes":"AAEC"})",
       R"({"id":4,"err":"invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC call used a bytes payload"})"},
      {R"({"id":5,"cmd":"tray_open_thread","args":["x"]})",
       R"({"id":5,"err":"invalid args `sessionId` for command `tray_open_thread`: command tray_open_thread missing required key sessionId"})"},
      {R"({"id":6,"cmd":"open_settings_pane","args":{"pane":"Bluetooth","state":{},"extra":1}})",
       R"({"id":6,"err":"unknown pane: Bluetooth"})"},
      // A command that reads nothing accepts any payload, raw bytes too.
      {R"({"id":[7],"cmd":"check_permissions","bytes":""})",
       R"({"id":[7],"ok":{"microphone":"notDetermined","notifications":"granted","inputMonitoring":"granted"}})"},
      // An asynchronous command answers from its task.
      {R"({"id":{"b":1,"a":2},"cmd":"dictation_active","args":null})", R"({"id":{"b":1,"a":2},"ok":false})"},
  };
  for (const Case& c : cases) {
    session.send(c.line);
    // The id is taken from the line itself because it may be a number, a string, an array or an
    // object. It must come back in the same shape, with an object's keys in the order sent: b
    // before a.
    const OrderedJson sent = parse(c.line);
    EXPECT_EQ(json::dump(session.answer(sent["id"])), c.answer) << c.line;
  }
  // Ends the input and waits for the program, so a crash on the way out would fail the test too.
  EXPECT_EQ(session.finish(), 0);
}

TEST(HeadlessDriverTest, MalformedLinesGetAnErrorLineAndTheDriverGoesOn) {
  HeadlessSession session;
  // Some of these are not valid JSON or not an object. The others are well formed but break the
  // line format: a command that is not a string, args together with bytes, bytes that are not
  // base64, a deep link that is not an array, or an id with nothing to do.
  const char* bad[] = {
      "not json",
      R"(["cmd"])",
      R"({"id":1,"cmd":"x","cmd":"y"})",        // duplicate key
      R"({"id":2,"cmd":5})",
      R"({"id":3,"cmd":"open_url","args":{},"bytes":""})",
      R"({"id":4,"cmd":"open_url","bytes":"@@@"})",
      R"({"id":5,"deeplink":"tallowmere://x"})",
      R"({"id":6})",
  };
  for (const char* line : bad) {
    session.send(line);
    // Takes the next line whatever it is, since an error line for unreadable input may have no id
    // to wait for.
    OrderedJson out = session.next();
    ASSERT_TRUE(out.is_object()) << line;
    EXPECT_TRUE(out.contains("error") && out["error"].is_string()) << line << " -> " << json::dump(out);
    // "ok" and "err" belong to commands that were run or looked up; a refused line must not pass
    // for either.
    EXPECT_FALSE(out.contains("ok") || out.contains("err")) << line;
  }
  // Still serving.
  EXPECT_EQ(json::dump(session.call("tray_open_main")), R"({"id":1000,"ok":null})");
  EXPECT_EQ(session.finish(), 0);
}

TEST(HeadlessDriverTest, LinesRejectedAsJsonCarryTheirIdWhenItCanBeRead) {
  HeadlessSession session;
  struct Case {
    const char* line;
    // Kept as JSON text so that the number 7 and the string "a" stay distinct when compared with
    // the dumped id.
    const char* id;  // the id the error line carries, as JSON; null: none
  };
  const Case cases[] = {
      {R"({"id":7,"cmd":"tray_open_main",)", "7"},                     // cut short
      {R"({"id":"a","cmd":"x","cmd":"y"})", R"("a")"},                 // a repeated key
      {R"({"id":[1,{"k":2}],"cmd":"x","cmd":"y"})", R"([1,{"k":2}])"}, // any shape
      {R"({"cmd":"x","id":8 oops})", "8"},
      {R"({"args":{"id":1},"cmd":)", nullptr},                         // not the line's own id
      {"not json", nullptr},
  };
  for (const Case& c : cases) {
    session.send(c.line);
    const OrderedJson out = session.next();
    ASSERT_TRUE(out.is_object()) << c.line;
    EXPECT_TRUE(out.contains("error")) << c.line;
    // An id found only inside args belongs to the arguments. Reporting it would tie the error to a
    // request that was never named.
    if (c.id == nullptr) {
      EXPECT_FALSE(out.contains("id")) << c.line << " -> " << json::dump(out);
    } else {
      EXPECT_EQ(json::dump(out["id"]), c.id) << c.line;
    }
  }
  EXPECT_EQ(session.finish(), 0);
}

TEST(HeadlessDriverTest, AnInvalidLineIsEchoedOnlyInPartAndAHugeOneIsRefusedWhole) {
  HeadlessSession session;
  // The reader quotes what it last read: a long unfinished string comes
  // back cut.
  session.send(R"({"id":1,"cmd":")" + std::string(100'000, 'x'));
  // The line has neither a closing quote nor a closing brace, so it fails as JSON after 100,000
  // characters. The message must stay within 256 bytes, and the id at the front must still be
  // found.
  const OrderedJson invalid = session.next();
  ASSERT_TRUE(invalid.contains("error"));
  EXPECT_TRUE(invalid["error"].get<std::string>().starts_with("invalid JSON: "));
  EXPECT_LE(invalid["error"].get<std::string>().size(), 256u);
  EXPECT_EQ(invalid["id"], 1);

  // Over 64 MiB: refused without being read into memory, its id carried,
  // and the next line served as usual.
  std::string huge = R"({"id":2,"cmd":"tray_open_main","args":{"pad":")";
  // 64 << 20 is 67108864, the limit named in the answer. The padding alone passes it by ten bytes,
  // before the rest of the line is counted.
  huge.append((std::size_t{64} << 20) + 10, 'a');
  // Closes the string and both objects, so the line is valid JSON and its length is the one reason
  // to refuse it.
  huge += R"("}})";
  session.send(huge);
  const OrderedJson refused = session.next();
  EXPECT_EQ(json::dump(refused), R"({"id":2,"error":"line longer than 67108864 bytes"})");
  EXPECT_EQ(json::dump(session.call("tray_open_main")), R"({"id":1000,"ok":null})");
  EXPECT_EQ(session.finish(), 0);
}

TEST(HeadlessDriverTest, DeepLinksAndOpenedLinksAreReported) {
  HeadlessSession session;
  // This line has no id and gets no answer of its own; its effect is looked for among the events
  // after the two calls below have been answered.
  session.send(R"({"deeplink":["tallowmere://auth?code=x&state=y","tallowmere://thread/42"]})");
  auto opened = session.call("open_url", parse(R"({"url":"https://kelu.test/help"})"));
  EXPECT_EQ(json::dump(opened["ok"]), "null");
  auto tray = session.call("tray_open_settings");
  EXPECT_EQ(json::dump(tray["ok"]), "null");

  auto links = session.events("tallowmere://deep-link");
  // Two links sent in one line arrive as one event holding both, in the order sent.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(json::dump(links[0]), R"(["tallowmere://auth?code=x&state=y","tallowmere://thread/42"])");
  bool saw_open = false;
  // Walks through the lines the session has received so far, including those that came in while it
  // waited for an answer.
  for (const auto& line : session.seen()) {
    if (line.contains("sim")) {
      EXPECT_EQ(json::dump(line), R"({"sim":"open","url":"https://kelu.test/help"})");
      saw_open = true;
    }
  }
  // Without this the loop would also pass when no simulated open had been reported.
  EXPECT_TRUE(saw_open);
  auto navigate = session.events("tallowmere://tray-navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(json::dump(navigate[0]), R"({"target":"settings"})");
  // The program has to end before its error output is searched, so that its last messages are
  // included.
  EXPECT_EQ(session.finish(), 0);
  // The sign-in code never reaches the log.
  EXPECT_EQ(session.stderr_text().find("code=x"), std::string::npos);
}

TEST(HeadlessDriverTest, TrayQuitEndsTheProcessWithZeroWhileInputIsOpen) {
  HeadlessSession session;
  // The answer must be written out before the process goes away.
  EXPECT_EQ(json::dump(session.call("tray_quit")), R"({"id":1000,"ok":null})");
  // Input stays open: the exit comes from the command alone.
  EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace
}  // namespace tallowmere::test

namespace tallowmere::test {
namespace {

TEST(HeadlessDriverOptionsTest, BadOptionsStopBeforeReadingInput) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // session starts.
  std::ofstream(dir / "not-json.json") << "{";
  std::ofstream(dir / "missing-key.json") << R"({"auth_domain":"x"})";
  // In order: an option without its value, a file that does not exist, one that is not JSON, one
  // that lacks required keys, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--endpoints"},
      {"--endpoints", (dir / "absent.json").string()},
      {"--endpoints", (dir / "not-json.json").string()},
      {"--endpoints", (dir / "missing-key.json").string()},
      {"--verbose"},
  };
  for (const auto& args : cases) {
    HeadlessSession session(args);
    // wait_exit leaves the input open, so status 2 must come from the options and not from
    // reaching the end of input.
    EXPECT_EQ(session.wait_exit(), 2) << args.back();
  }
}

TEST(HeadlessDriverOptionsTest, EndpointsFileIsAccepted) {
  TempDir dir;
  // Has the full set of nine keys, where the refused file above had only the first.
  std::ofstream(dir / "endpoints.json") << R"({"auth_domain":"127.0.0.1:9","oauth_client_id":"abc",
    "oauth_redirect_uri":"tallowmere-dev://auth","api_base":"http://127.0.0.1:9","billing_api_base":"http://127.0.0.1:9",
    "chat_api_base":"http://127.0.0.1:9","contacts_api_base":"http://127.0.0.1:9",
    "integrations_api_base":"http://127.0.0.1:9","web_base":"http://127.0.0.1:9"})";
  HeadlessSession session({"--endpoints", (dir / "endpoints.json").string()});
  // An answered command shows that the options were accepted and the program went on to read its
  // input.
  EXPECT_EQ(json::dump(session.call("tray_open_main")), R"({"id":1000,"ok":null})");
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
