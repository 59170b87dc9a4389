/*
 * Relays one chat turn's reply from the assistant host to a chunk sink, waking the host first when
 * its cached state is not running. open_stream registers the turn, builds the body once, then
 * loops over connection attempts until one yields a 2xx reply, a cancel or a final error.
 * Cancelling works through one process-wide registry behind a mutex: a mark per message id, polled
 * between steps, and a flag per running stream, handed to the HTTP client. No path leads from a
 * 2xx status back to another attempt, so reply chunks are not relayed twice.
 */
#include "backend/chat_stream.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "backend/auth.h"
#include "backend/instance.h"
#include "backend/retry.h"
#include "platform/time_zone.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::backend {
namespace {

constexpr std::string_view k_target = "chat";
constexpr std::uint32_t k_max_stream_retries = 6;
// Indexed by the retry number, so slot 0 stands for the first attempt. The six counted retries
// wait 33,750 ms in all before jitter.
constexpr std::array<std::int64_t, 7> k_stream_retry_base_ms = {0, 250, 1000, 2500, 5000, 10000, 15000};
constexpr std::chrono::milliseconds k_wake_poll{4000};
// Compared with <=, so polling goes on at 119,999 ms and ends at 120,000 ms.
constexpr std::int64_t k_wake_give_up_ms = 119'999;

// The ids whose streams are to be abandoned, and a flag per running stream
// so that a stream waiting on a silent host is stopped too.
struct CancelRegistry {
  std::mutex mutex;
  // The transparent std::less<> lets both containers be searched with a string_view without
  // building a string.
  std::set<std::string, std::less<>> cancelled;
  // A multimap, because two streams may run under one id at the same time; a cancel then reaches
  // both flags.
  std::multimap<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> running;
};

CancelRegistry& registry() {
  // Never deleted, so a stream still unwinding during static destruction finds the mutex and the
  // containers alive.
  static CancelRegistry* instance = new CancelRegistry();  // lives until the process ends
  return *instance;
}

// Registers a running stream for the whole of open_stream and clears its
// cancel mark on every exit.
class RunningStream {
 public:
  explicit RunningStream(std::string id) : id_(std::move(id)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The mark is read and the flag registered under one lock. A cancel therefore either came
    // earlier and is seen here, or comes later and finds the flag in the map; between the two
    // steps it could be lost.
    if (r.cancelled.contains(id_)) flag_->store(true);
    entry_ = r.running.emplace(id_, flag_);
  }
  ~RunningStream() {
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      // Erased by iterator so that only this stream's entry goes, not that of another stream with
      // the same id. Multimap iterators stay valid while other entries come and go.
      r.running.erase(entry_);
    }
    // Must stay outside the block above: clear_stream_cancel locks the same non-recursive mutex
    // and would deadlock if it were still held.
    clear_stream_cancel(id_);
  }
  // A copy would hold the same iterator and erase it a second time.
  RunningStream(const RunningStream&) = delete;
  RunningStream& operator=(const RunningStream&) = delete;
  // The pointer is valid only as long as this object, so the object must outlive the HTTP call
  // that polls it.
  const std::atomic<bool>* flag() const { return flag_.get(); }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::multimap<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>>::iterator entry_;
};

std::int64_t elapsed_ms(const Clock& clock, Clock::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.instant() - start).count();
}

constexpr std::array<std::string_view, 7> k_weekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> k_months = {"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};
// Counts from 0000-03-01, so the leap day falls at the end of a year, and splits the days into
// 400-year eras of 146,097 days. Day 0 becomes 719468: era 4, day of era 135080, year of era 369,
// day of year 306, month index 10, which gives 1 January; the year 1969 is then raised to 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down to the
  // right era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added one.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Rounds down where plain division rounds toward zero: floor_div(-1, 86400) is -1, so a moment
// before 1970 lands on the previous day with a positive time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Starts by closing the parenthesis that wall_clock_text opens before the timestamp.
constexpr std::string_view k_wall_clock_tail =
    "). Use this \u2014 not your training cutoff \u2014 for any date math, calendar lookups, cron schedules, or "
    "reminder timing. When the user says \"today\", \"tomorrow\", \"this week\", \"next Friday\", etc., interpret "
    "those relative to the date above in their local timezone.";

}  // namespace

void cancel_stream(std::string_view message_id) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The mark stays even if no stream of this id runs yet; a later open_stream with the id then
    // stops before it connects.
    r.cancelled.emplace(message_id);
    auto [first, last] = r.running.equal_range(message_id);
    for (auto it = first; it != last; ++it) it->second->store(true);
  }
  log::info(k_target, "cancel_stream: turn recalled \u2014 stream will abort", {{"message_id", message_id}});
}

bool is_stream_cancelled(std::string_view message_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.cancelled.contains(message_id);
}

// Removes the mark only. A flag already raised for a running stream stays raised.
void clear_stream_cancel(std::string_view message_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.cancelled.find(message_id); it != r.cancelled.end()) r.cancelled.erase(it);
}

InstanceStatus cached_instance_state(const BackendClient& client) {
  return client.last_instance_status().value_or(InstanceStatus::Unknown);
}

std::chrono::milliseconds stream_retry_base(std::uint32_t retry) {
  // Numbers past the table use its last entry, so retry 9 would wait 15,000 ms.
  return std::chrono::milliseconds(k_stream_retry_base_ms[std::min<std::size_t>(retry, k_stream_retry_base_ms.size() - 1)]);
}

// Returns nothing because the caller goes on to connect whatever the outcome; a host that is still
// down then shows up as a connection or gateway error.
void wake_assistant_host(BackendClient& client, std::string_view message_id, const chat::ChunkSink& emit) {
  const auto start = client.clock->instant();
  bool waking_shown = false;
  while (true) {
    auto probe = fetch_instance(client, true);
    if (!probe) {
      log::warn(k_target, "wake: probe failed \u2014 proceeding to open",
                {{"error", backend_error_to_string(probe.error())}});
      return;
    }
    const auto elapsed = elapsed_ms(*client.clock, start);
    if (probe->status == InstanceStatus::Running) {
      if (waking_shown) log::info(k_target, "wake: running", {{"elapsed_ms", elapsed}});
      // Stores the host of the fresh probe before returning; open_stream reads the bound host
      // again on each attempt and so picks up a changed one.
      remember_connection_host(client, *probe);
      return;
    }
    // Waiting longer is pointless in these states, so they end the loop on the first probe that
    // reports them.
    const bool hopeless = probe->status == InstanceStatus::Failed || probe->status == InstanceStatus::Stopped ||
                          probe->status == InstanceStatus::Deleted;
    if (elapsed <= k_wake_give_up_ms && !hopeless) {
      if (!waking_shown) {
        waking_shown = true;
        log::info(k_target, "wake: box not running \u2014 waking + polling", {{"status", instance_status_str(probe->status)}});
        if (emit) emit(chat::waking_chunk(message_id));
      }
      client.clock->sleep_for(k_wake_poll);
      continue;
    }
    log::warn(k_target, "wake: giving up \u2014 opening anyway",
              {{"status", instance_status_str(probe->status)}, {"elapsed_ms", elapsed}});
    return;
  }
}

std::string wall_clock_text(std::chrono::system_clock::time_point now, std::string_view zone_name) {
  using namespace std::chrono;
  // The offset is looked up for this very moment, so daylight saving time is taken into account.
  const auto offset = platform::time_zone_offset(zone_name, now).value_or(seconds{0});
  const auto ns_total = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t utc_secs = floor_div(ns_total, 1'000'000'000);
  // Never negative, because the seconds were rounded down: -1 ns gives second -1 and 999,999,999
  // ns.
  const std::int64_t nanos = ns_total - utc_secs * 1'000'000'000;
  const std::int64_t local = utc_secs + offset.count();
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs_of_day = local - days * 86400;
  const auto date = civil_from_days(days);
  // The 11 is Thursday's index 4 plus 7, which keeps the sum positive for days before 1970. Day 0
  // gives 4; day -1 gives 10 % 7 = 3, Wednesday.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500 ms prints as .500, and a whole
  // second prints no fraction.
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1000 == 0) fraction = fmt::format(".{:06}", nanos / 1000);
    else fraction = fmt::format(".{:09}", nanos);
  }
  const std::int64_t off = offset.count();
  // The sign is printed apart from the digits, so -1800 s becomes -00:30; from the signed hour
  // alone, which is 0, the minus would vanish.
  const std::int64_t off_abs = off < 0 ? -off : off;
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", date.year, date.month, date.day,
                  secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60, fraction, off < 0 ? '-' : '+',
                  off_abs / 3600, off_abs / 60 % 60);
  const std::string date_text =
      fmt::format("{}, {} {}, {:04}", k_weekdays[weekday], k_months[date.month - 1], date.day, date.year);
  return fmt::format("Current wall clock: {} ({}, timezone {}{}", date_text, stamp, zone_name, k_wall_clock_tail);
}

json::Json stream_request_body(const StreamTurn& turn, std::string_view wall_clock) {
  json::Json messages = json::Json::array();
  // The clock message goes first, ahead of the whole conversation. Messages that are not an array
  // are left out, and the request then carries only this one.
  messages.push_back({{"content", wall_clock}, {"role", "system"}});
  if (turn.messages.is_array()) {
    for (const auto& m : turn.messages) messages.push_back(m);
  }
  json::Json body = json::Json::object();
  if (!turn.attachment_ids.empty()) body["attachment_ids"] = turn.attachment_ids;
  body["max_completion_tokens"] = 32000;
  body["messages"] = std::move(messages);
  body["model"] = "openclaw";
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  return body;
}

std::expected<void, BackendError> open_stream(BackendClient& client, const StreamTurn& turn,
                                              const chat::ChunkSink& emit) {
  const std::string& id = turn.message_id;
  // Comes before the early returns below, so they too remove the turn's cancel mark.
  RunningStream running(id);

  const auto bound = client.connection_host();
  if (!bound || bound->empty()) {
    log::warn(k_target, "open_stream: no assistant host bound");
    return std::unexpected(BackendError::not_provisioned());
  }
  const std::string host = *bound;
  (void)ensure_fresh_tokens(client);
  // Read once, after the refresh; each attempt of this turn sends the same token.
  const auto token = read_secret(*client.store, "access_token");
  if (!token) {
    log::warn(k_target, "open_stream: no valid access token");
    return std::unexpected(BackendError::not_signed_in());
  }
  log::info(k_target, "open_stream: connecting", {{"host", host}, {"message_id", id}});

  if (cached_instance_state(client) != InstanceStatus::Running) wake_assistant_host(client, id, emit);

  // Taken after the wake, which can last two minutes, so the stated time is close to the sending.
  // Retries reuse this body and its time.
  const auto zone = platform::current_time_zone_name().value_or("UTC");
  const json::Json body = stream_request_body(turn, wall_clock_text(client.clock->now(), zone));

  std::uint32_t retries = 0;
  bool gateway_woken = false;
  while (true) {
    // Checked at the top so that a cancel made during a wake or a failed attempt stops the turn
    // before another request. A cancelled turn counts as success.
    if (is_stream_cancelled(id)) {
      log::info(k_target, "open_stream: cancelled before connect \u2014 abandoning turn", {{"message_id", id}});
      return {};
    }
    if (retries > 0) {
      const auto base = static_cast<std::uint64_t>(stream_retry_base(retries).count());
      // Adds up to a quarter of the base, so clients do not all retry at once. For retry 1 that is
      // 0 to 62 ms on top of 250; the + 1 keeps the modulus above zero.
      const std::uint64_t jitter = client.rng->next_u64() % (base / 4 + 1);
      client.clock->sleep_for(std::chrono::milliseconds(base + jitter));
    }
    std::string attempt_host = host;
    if (auto now_bound = client.connection_host(); now_bound && !now_bound->empty()) attempt_host = *now_bound;
    if (attempt_host != host) log::info(k_target, "open_stream: host changed mid-open", {{"attempt_host", attempt_host}});

    HttpRequest request = bearer_auth(http_request(Method::Post, "https://" + attempt_host + "/v1/chat/completions"), *token);
    request.header("Accept", "text/event-stream");
    request.header("x-openclaw-model", "anthropic/claude-sonnet-4-6");
    request.header("x-openclaw-session-key", turn.session_id);
    request = json_body(std::move(request), body);

    // The status decides how the body is read: 2xx as the event stream,
    // anything else whole, for the error text.
    std::optional<std::uint16_t> status;
    std::string content_type;
    std::string error_body;
    // Parser and accumulator are new for each attempt, so a retry starts without leftovers of the
    // last one.
    chat::SseParser parser;
    chat::StreamAccumulator acc{id, emit};
    bool cancelled = false;
    bool finished = false;
    StreamHandler handler;
    handler.on_head = [&](std::uint16_t s, const std::vector<std::pair<std::string, std::string>>& headers) {
      status = s;
      for (const auto& [name, value] : headers) {
        if (equals_ignoring_ascii_case(name, "content-type")) content_type = value;
      }
      if (s >= 200 && s <= 299) log::info(k_target, "open_stream: connected, streaming", {{"status", s}, {"attempt", retries}});
      return true;
    };
    handler.on_chunk = [&](std::string_view piece) {
      // Pieces of an error reply are gathered, not parsed as events, and reading goes on so the
      // whole text is available below.
      if (!status || *status < 200 || *status > 299) {
        error_body.append(piece);
        return true;
      }
      if (is_stream_cancelled(id)) {
        cancelled = true;
        return false;
      }
      finished = chat::feed_sse_bytes(parser, piece, acc);
      // Returning false stops the transfer once the parser reports the end, without waiting for
      // the host to close the connection.
      return !finished;
    };
    auto ended = client.http->stream(request, handler, running.flag());

    // No status means no reply head arrived: transient errors are retried up to six times, a
    // cancel succeeds, and the rest fails. A transfer that ended normally without a head becomes a
    // "no reply" error.
    if (!status) {
      if (!ended && is_retryable_transport_error(ended.error()) && retries < k_max_stream_retries) {
        log::warn(k_target, "open_stream: transient network error \u2014 retrying",
                  {{"error", ended.error().to_string()}, {"attempt", retries}});
        ++retries;
        continue;
      }
      if (ended && *ended == StreamEnd::Cancelled) {
        log::info(k_target, "open_stream: cancelled before connect \u2014 abandoning turn", {{"message_id", id}});
        return {};
      }
      TransportError error = ended ? TransportError{TransportError::Kind::Request, request.url, {"no reply"}, 0}
                                   : ended.error();
      log::warn(k_target, "open_stream: connect failed", {{"error", error.to_string()}});
      return std::unexpected(BackendError::from_transport(std::move(error)));
    }

    if (*status >= 200 && *status <= 299) {
      if (cancelled || (ended && *ended == StreamEnd::Cancelled)) {
        log::info(k_target, "open_stream: cancelled mid-stream \u2014 abandoning turn", {{"message_id", id}});
        return {};
      }
      // A connection lost before the end of the reply is final, since chunks may already be out.
      // After the end, a transport error no longer matters.
      if (!ended && !finished) return std::unexpected(BackendError::from_transport(std::move(ended.error())));
      if (chat::finish_sse_stream(parser, acc)) {
        log::warn(k_target, "open_stream: closed without [DONE] \u2014 emitting done", {{"message_id", id}});
      }
      log::info(k_target, "open_stream: complete", {{"message_id", id}});
      return {};
    }

    const std::uint16_t s = *status;
    // The first gateway error leads to a wake and a further attempt that does not count as a
    // retry. Later ones fall through to the 5xx rule, so a turn makes at most 8 requests: the
    // first, this one and six retries.
    if ((s == 502 || s == 503 || s == 504) && !gateway_woken) {
      log::warn(k_target, "open_stream: gateway error \u2014 probing wake before retrying", {{"status", s}});
      gateway_woken = true;
      wake_assistant_host(client, id, emit);
      continue;
    }
    if (s >= 500 && retries < k_max_stream_retries) {
      log::warn(k_target, "open_stream: upstream 5xx \u2014 retrying", {{"status", s}, {"attempt", retries}});
      ++retries;
      continue;
    }
    std::optional<std::string> text;
    // A body cut off by a transport error is dropped, and the error then carries the status alone.
    if (ended) text = decode_body_text(error_body, content_type);
    log::warn(k_target, "open_stream: request rejected", {{"status", s}, {"body", text.value_or("")}});
    return std::unexpected(BackendError::http(s, std::move(text)));
  }
}

}  // namespace tallowmere::backend
