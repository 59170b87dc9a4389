// The chat stream's event reader: the chunks a body becomes, whatever the
// byte boundaries at which it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/sse.h"

namespace tallowmere::chat {
namespace {

// Cuts an event-stream body into pieces of a chosen size, feeds them to the parser and records
// each emitted chunk as JSON text. run() passes the pieces on in order until feed_sse_bytes
// reports the end, then calls finish_sse_stream, which handles what is left and tells whether it
// had to supply the done chunk itself. The small helpers build input events and expected chunks,
// so the tests can compare whole lists.
struct Run {
  std::vector<std::string> chunks;
  bool made_up_done = false;
};

// The step must be at least 1, or the loop would not advance. An empty body skips the loop and
// goes straight to the finish.
Run run(std::string_view body, std::size_t step) {
  Run out;
  SseParser parser;
  StreamAccumulator acc;
  acc.message_id = "m1";
  acc.emit = [&](const json::OrderedJson& c) { out.chunks.push_back(json::dump(c)); };
  bool stopped = false;
  for (std::size_t i = 0; i < body.size() && !stopped; i += step) stopped = feed_sse_bytes(parser, body.substr(i, step), acc);
  // Called even after [DONE] was seen; it then returns false and adds no second done chunk.
  out.made_up_done = finish_sse_stream(parser, acc);
  return out;
}

// The text is pasted in unescaped, here and in the two helpers below, so it must already be valid
// inside a JSON string.
std::string delta(std::string text) { return R"({"kind":"delta","messageId":"m1","text":")" + text + "\"}"; }
std::string done(std::string body, int in = 0, int out = 0) {
  return R"({"kind":"done","messageId":"m1","finalBody":")" + body + R"(","inputTokens":)" + std::to_string(in) +
         R"(,"outputTokens":)" + std::to_string(out) + "}";
}
std::string content(std::string text) { return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n"; }

// The flag is true for bodies that end without a [DONE] line of their own, as when a lone CR
// leaves it in the middle of another line. In the usage case 12 and 5 are kept, because the later
// 12.5 and -3 are not usable counts.
TEST(SseReader, BodiesBecomeTheseChunksAtEveryByteBoundary) {
  const struct {
    std::string name, body;
    std::vector<std::string> chunks;
    bool made_up_done;
  } cases[] = {
      {"plain", content("Hel") + content("lo") + "data: [DONE]\n\n", {delta("Hel"), delta("lo"), done("Hello")}, false},
      {"crlf", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n", {delta("a"), done("a")},
       false},
      {"lone cr does not end a line", "data: {\"choices\":[]}\rdata: [DONE]\n\n", {done("")}, true},
      {"split json over data lines", "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\n",
       {delta("x"), done("x")}, true},
      {"empty data then value", "data:\ndata: [DONE]\n\n", {done("")}, false},
      {"comments and unknown fields", ":\n: ping\nid: 3\nretry: 10\nfoo\n" + content("k"), {delta("k"), done("k")}, true},
      {"done with blanks ends the reply", "data:   [DONE]  \n\n" + content("late"), {done("")}, false},
      {"no newline at the end", "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}]}", {delta("t"), done("t")}, true},
      {"not json is ignored", "data: {oops\n\n" + content("ok"), {delta("ok"), done("ok")}, true},
      {"usage sets tokens", "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n\n"
                            "data: {\"usage\":{\"prompt_tokens\":12.5,\"completion_tokens\":-3}}\n\ndata: [DONE]\n\n",
       {done("", 12, 5)}, false},
      {"delta then error, stream goes on",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"error\":{\"message\":\"e1\"}}\n\ndata: {\"error\":\"e2\"}\n\n"
       "data: {\"error\":{\"code\":1}}\n\n" + content("b"),
       {delta("a"), R"({"kind":"error","messageId":"m1","message":"e1"})",
        R"({"kind":"error","messageId":"m1","message":"e2"})", delta("b"), done("ab")},
       true},
      {"tools", "event: tool_use\ndata: {\"name\":\"s\",\"a\":1}\n\nevent:  tool_result \ndata: \"ok\"\n\n"
                "event: tool_use\ndata: nope\n\nevent: other\n" + content("z"),
       {R"({"kind":"toolUse","messageId":"m1","payload":{"name":"s","a":1}})",
        R"({"kind":"toolResult","messageId":"m1","payload":"ok"})", delta("z"), done("z")},
       true},
      {"event name does not outlive its event", "event: tool_use\n\n" + content("q"), {delta("q"), done("q")}, true},
      {"empty delta is still a delta", content(""), {delta(""), done("")}, true},
      {"invalid utf-8 is replaced", "data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n\n",
       {delta("\xEF\xBF\xBD"), done("\xEF\xBF\xBD")}, true},
      {"only the first choice counts",
       "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}},{\"delta\":{\"content\":\"2\"}}]}\n\n", {delta("1"), done("1")},
       true},
      {"empty body", "", {done("")}, true},
  };
  for (const auto& c : cases) {
    // The first step delivers the body in one piece, and its + 1 keeps the step above zero for the
    // empty body. Steps of one byte split CRLF pairs and field names. Text after [DONE] must be
    // ignored both within the same piece and in a later one.
    for (std::size_t step : {c.body.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      auto r = run(c.body, step);
      EXPECT_EQ(r.chunks, c.chunks) << c.name << " step " << step;
      EXPECT_EQ(r.made_up_done, c.made_up_done) << c.name;
    }
  }
}

TEST(SseReader, OversizedLinesAndEventsAreDroppedWithoutLosingTheRest) {
  const std::string huge(k_max_sse_line_bytes + 10, 'x');
  // The second event passes the limit only as a whole. With a limit of 1000 its lines would carry
  // 508 and 510 bytes of data, each short enough, but 1018 together.
  const std::string body = "data: " + huge + "\n\n" +                          // one line too long
                           "data: {\"a\":\"" + huge.substr(0, k_max_sse_line_bytes / 2) + "\"}\n" +
                           "data: " + huge.substr(0, k_max_sse_line_bytes / 2 + 10) + "\n\n" +  // event too long
                           content("after") + "data: [DONE]\n\n";
  auto r = run(body, 64 * 1024);
  // Dropped input leaves no chunk behind, not even an error, and the next event is read from its
  // start.
  EXPECT_EQ(r.chunks, (std::vector<std::string>{delta("after"), done("after")}));
}

}  // namespace
}  // namespace tallowmere::chat
