// Reminder texts come from the UI, from approved cards and from the
// reminders file on disk: none of them may crash the readers, and whatever
// they accept must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reminders/store.h"
#include "reminders/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tallowmere::reminders;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto epoch = parse_rfc3339_epoch(text)) {
    if (parse_rfc3339_epoch(format_epoch_utc(*epoch)) != epoch) std::abort();
  }
  if (auto pattern = parse_recurrence_pattern(text)) {
    if (pattern->cron.minute > 59 || pattern->cron.hour > 23) std::abort();
    (void)next_recurring_fire(pattern->cron, 1709287200);
  }
  if (auto disk = parse_reminders(text)) {
    const std::string written = serialize_reminders(*disk);
    auto again = parse_reminders(written);
    if (!again || serialize_reminders(*again) != written) std::abort();
  }
  return 0;
}
