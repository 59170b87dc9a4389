// The strict reader against nlohmann's own parser on the same text: a page
// of chat messages as the chat API returns it (about 100 KB) and the small
// argument object of one command.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "util/json.h"

namespace {

namespace json = tallowmere::json;

std::string chat_page() {
  json::OrderedJson messages = json::OrderedJson::array();
  const std::string body =
      "Here is the summary you asked for \xE2\x80\x94 the launch moved to Thursday, "
      "Priya owns the rollout checklist, and the \"beta\" flag stays on for the "
      "design partners. I drafted a reply to Marc; approve it when you're ready.\n\n"
      "- budget review: 14:00\n- caf\xC3\xA9 with Jonas: 16:30";
  for (int i = 0; i < 190; ++i) {
    json::OrderedJson message;
    message["id"] = fmt::format("msg_{:08x}-4a1b-9c2d-{:012x}", 0x1000 + i, 0xabcdef + i * 7);
    message["sessionId"] = "sess_7f3e2a10-5b9c-4d8e-a1f2-0c9d8e7f6a5b";
    message["role"] = i % 2 ? "assistant" : "user";
    message["body"] = body;
    message["status"] = "complete";
    message["createdAt"] = 1'765'900'000'000LL + i * 61'013;
    message["attachmentIds"] = i % 5 == 0 ? json::OrderedJson::array({"file_a1", "file_b2"}) : json::OrderedJson::array();
    if (i % 4 == 3) {
      message["kind"] = "email_draft";
      message["payloadJson"] = R"({"to":["marc@example.com"],"subject":"Re: launch","status":"pending","score":0.87})";
      message["source"] = "assistant";
    } else {
      message["kind"] = nullptr;
    }
    messages.push_back(std::move(message));
  }
  json::OrderedJson page;
  page["messages"] = std::move(messages);
  page["nextCursor"] = "c_20261217_0190";
  page["hasMore"] = true;
  return json::dump(page);
}

const std::string& page_text() {
  static const std::string text = chat_page();
  return text;
}

const std::string& args_text() {
  static const std::string text =
      R"({"sessionId":"sess_7f3e2a10-5b9c-4d8e-a1f2-0c9d8e7f6a5b","body":"remind me to call Priya at 4",)"
      R"("attachmentIds":[],"clientMessageId":"c-19a2","replyTo":null,"silent":false})";
  return text;
}

void BM_PlainParse(benchmark::State& state, const std::string& (*text)()) {
  for (auto _ : state) {
    auto value = json::Json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_StrictParse(benchmark::State& state, const std::string& (*text)()) {
  for (auto _ : state) {
    auto value = json::parse_strict(text());
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_PlainParseOrdered(benchmark::State& state, const std::string& (*text)()) {
  for (auto _ : state) {
    auto value = json::OrderedJson::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_StrictParseOrdered(benchmark::State& state, const std::string& (*text)()) {
  for (auto _ : state) {
    auto value = json::parse_strict_ordered(text());
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

BENCHMARK_CAPTURE(BM_PlainParse, chat_page, page_text);
BENCHMARK_CAPTURE(BM_StrictParse, chat_page, page_text);
BENCHMARK_CAPTURE(BM_PlainParseOrdered, chat_page, page_text);
BENCHMARK_CAPTURE(BM_StrictParseOrdered, chat_page, page_text);
BENCHMARK_CAPTURE(BM_PlainParse, command_args, args_text);
BENCHMARK_CAPTURE(BM_StrictParse, command_args, args_text);
BENCHMARK_CAPTURE(BM_PlainParseOrdered, command_args, args_text);
BENCHMARK_CAPTURE(BM_StrictParseOrdered, command_args, args_text);

}  // namespace

BENCHMARK_MAIN();
