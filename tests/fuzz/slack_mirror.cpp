// The mirror ledger file and the settings copy come from disk and from the
// service, the Slack tools' replies from the service; the timestamps in
// them are compared and sorted whatever they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "slack/ledger.h"
#include "slack/timestamps.h"
#include "slack/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tallowmere::slack;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A ledger that reads is written back to text that reads as the same ledger.
  if (auto ledger = parse_mirror_ledger(text)) {
    auto again = parse_mirror_ledger(mirror_ledger_text(*ledger));
    if (!again || !(*again == *ledger)) std::abort();
    prune_mirror_keys(*ledger);
    for (const auto& [key, state] : ledger->threads) {
      if (!parse_mirror_key(key)) std::abort();
    }
  }
  if (auto map = parse_thread_map(text)) {
    auto again = parse_thread_map(write_thread_map(*map));
    if (!again || *again != *map) std::abort();
  }
  std::vector<std::string> stamps;
  if (auto page = parse_slack_thread_response(text)) {
    for (const auto& m : page->messages) stamps.push_back(m.ts);
  }
  if (auto reply = parse_slack_search_response(text)) {
    for (const auto& h : reply->hits) stamps.push_back(h.ts.value_or(""));
  }
  // Lines of the input as timestamps too: the order must stay in bounds and
  // keep every element, and no timestamp is newer than itself.
  std::size_t start = 0;
  while (start <= text.size() && stamps.size() < 4096) {
    const auto end = text.find('\n', start);
    stamps.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const auto& s : stamps) {
    if (compare_slack_ts(s, s)) std::abort();
  }
  const auto count = stamps.size();
  sort_by_slack_ts(stamps, [](const std::string& s) -> const std::string& { return s; });
  if (stamps.size() != count) std::abort();
  return 0;
}
