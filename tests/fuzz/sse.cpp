// The chat stream's event reader on arbitrary bytes, fed in pieces whose
// sizes come from the input itself, checked against a single-piece run:
// where the body is cut must never change the chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat/sse.h"

namespace {

std::vector<std::string> run(std::string_view body, std::size_t step) {
  using namespace tallowmere;
  std::vector<std::string> chunks;
  chat::SseParser parser;
  chat::StreamAccumulator acc;
  acc.message_id = "m";
  acc.emit = [&](const json::OrderedJson& c) { chunks.push_back(json::dump(c)); };
  bool stopped = false;
  for (std::size_t i = 0; i < body.size() && !stopped; i += step) {
    stopped = chat::feed_sse_bytes(parser, body.substr(i, step), acc);
  }
  (void)chat::finish_sse_stream(parser, acc);
  // Exactly one "done", and it is the last chunk.
  std::size_t dones = 0;
  for (const auto& c : chunks) dones += c.starts_with(R"({"kind":"done")") ? 1 : 0;
  if (dones != 1 || !chunks.back().starts_with(R"({"kind":"done")")) std::abort();
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  if (run(body, body.size() + 1) != run(body, step)) std::abort();
  return 0;
}
