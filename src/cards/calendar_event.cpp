/*
 * Creates a Google Calendar event from an approved card and offers helpers that read times,
 * accounts and attendees. create_calendar_event checks the payload, gets a provider token, builds
 * the event body and sends one POST; the outcome goes back into the same payload as an error
 * message or a join link, with the card status as return value. The account picked at the start is
 * used both to get the token and to drop it from the cache if Google refuses it. parse_when_iso
 * stands apart from this path: the event's start and end are sent as the card wrote them.
 */
#include "cards/calendar_event.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "backend/google.h"
#include "backend/provider_token.h"
#include "reminders/time.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::cards {
namespace {

// An optional single sign and one or more decimal digits, within int64.
std::optional<std::int64_t> parse_i64_str(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Parsed unsigned, so from_chars accepts no second sign: "+-5" fails.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Stopping short of the end means stray characters, as in "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > limit) return std::nullopt;
  // The negative side reaches one further: a magnitude of 2^63 is the smallest int64, and the
  // unsigned subtraction below yields it without signed overflow.
  if (negative && magnitude > limit + 1) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> in_range(std::string_view text, std::int64_t low, std::int64_t high) {
  auto value = parse_i64_str(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Keeps empty pieces, so the number of pieces is always the separators plus one: "10::30" gives
// three, the middle one empty, which the number parser then refuses.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// At about 31.6 million seconds a year this comes to roughly 3.2e18 seconds, below the int64 limit
// of about 9.2e18.
constexpr std::int64_t k_max_year = 100'000'000'000;
// Of a refusal's reply text, this many characters go into the card.
constexpr std::size_t k_error_excerpt_chars = 256;

// Rounds down where "/" rounds toward zero: -1 over 86400 gives -1, not 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

// Gives the moment in UTC moved 900 seconds, or 15 minutes, later, and nothing if a part cannot be
// read. For 23:50 at -01:00 the sum is 85800 + 3600 + 900 = 90300 seconds, which is 01:05:00 on
// the next day.
std::optional<std::string> parse_when_iso(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  const auto cut = text.find_first_of("T ");
  if (cut == std::string_view::npos) return std::nullopt;

  const auto date = split(text.substr(0, cut), '-');
  if (date.size() != 3) return std::nullopt;
  // A leading '-' would have split off as an empty piece, so years are read
  // as written: an optional '+' and digits.
  auto year = parse_i64_str(date[0]);
  auto month = in_range(date[1], 1, 12);
  auto day = in_range(date[2], 1, 31);
  if (!year || !month || !day) return std::nullopt;
  // Seconds of years beyond this would not fit in 64 bits.
  if (*year > k_max_year || *year < -k_max_year) return std::nullopt;

  std::string_view time = text.substr(cut + 1);
  // With no offset in the text the sign stays 0, so the time counts as UTC, just as with "Z".
  std::int64_t sign = 0, offset_hours = 0, offset_minutes = 0;
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) {
    time.remove_suffix(1);
  } else {
    // The date has been cut off already, so its hyphens cannot be mistaken for the sign of an
    // offset.
    auto at = time.rfind('+');
    if (at == std::string_view::npos) at = time.rfind('-');
    if (at != std::string_view::npos) {
      sign = time[at] == '+' ? 1 : -1;
      const std::string_view offset = time.substr(at + 1);
      time = time.substr(0, at);
      std::optional<std::int64_t> h, m;
      // Takes hh:mm, hhmm or hh. Any other shape, such as "2:00" or "530", leaves h and m empty
      // and is refused below.
      if (offset.size() == 5 && offset[2] == ':') {
        h = parse_i64_str(offset.substr(0, 2));
        m = parse_i64_str(offset.substr(3, 2));
      } else if (offset.size() == 4 && offset.find(':') == std::string_view::npos) {
        h = parse_i64_str(offset.substr(0, 2));
        m = parse_i64_str(offset.substr(2, 2));
      } else if (offset.size() == 2) {
        h = parse_i64_str(offset);
        m = 0;
      }
      // The lower bounds matter because parse_i64_str takes a sign: "+-5" arrives here as -5
      // hours.
      if (!h || !m || *h < 0 || *h > 14 || *m < 0 || *m > 59) return std::nullopt;
      offset_hours = *h;
      offset_minutes = *m;
    }
  }

  const auto clock = split(time, ':');
  if (clock.size() < 2 || clock.size() > 3) return std::nullopt;
  auto hours = in_range(clock[0], 0, 23);
  auto minutes = in_range(clock[1], 0, 59);
  std::optional<std::int64_t> seconds = 0;
  // The fraction is dropped, so "30.25" counts as 30. A leap second of 60 is allowed and rolls
  // into the next minute in the sum below. Without a third piece the seconds stay 0.
  if (clock.size() == 3) seconds = in_range(clock[2].substr(0, clock[2].find('.')), 0, 60);
  if (!hours || !minutes || !seconds) return std::nullopt;

  const std::int64_t days =
      reminders::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted because a place at +02:00 is two hours ahead of UTC.
  const std::int64_t secs = days * 86400 + *hours * 3600 + *minutes * 60 + *seconds -
                            sign * (offset_hours * 3600 + offset_minutes * 60) + 900;
  // Rounding down keeps of_day between 0 and 86399 for times before 1970 too, where the total is
  // negative.
  const std::int64_t whole_days = floor_div(secs, 86400);
  const std::int64_t of_day = secs - whole_days * 86400;
  const auto civil = reminders::civil_from_days(whole_days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.year, civil.month, civil.day, of_day / 3600,
                     of_day % 3600 / 60, of_day % 60);
}

// The key wins over the email address, and a blank value counts as missing. With neither,
// provider_token is called without an account.
std::optional<std::string> card_google_account(const Json& payload) {
  for (std::string_view key : {"fromAccountKey", "fromAccountEmail"}) {
    std::string value = payload_trimmed(payload, key);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Entries without a usable address are skipped in silence, so one bad attendee does not stop the
// event. Order and duplicates are kept.
std::vector<std::string> next_attendee_emails(const Json& payload) {
  std::vector<std::string> emails;
  if (!payload.is_object()) return emails;
  auto attendees = payload.find("attendees");
  if (attendees == payload.end() || !attendees->is_array()) return emails;
  for (const auto& attendee : *attendees) {
    if (!attendee.is_object()) continue;
    auto email = attendee.find("email");
    if (email == attendee.end() || !email->is_string() || email->get_ref<const std::string&>().empty()) continue;
    emails.push_back(email->get<std::string>());
  }
  return emails;
}

namespace {

// The event's join link: the Meet link, else the first video or phone entry
// point with an address.
std::optional<std::string> conferencing_url(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto link = payload_nonempty_str(reply, "hangoutLink")) return link;
  auto data = reply.find("conferenceData");
  if (data == reply.end() || !data->is_object()) return std::nullopt;
  auto points = data->find("entryPoints");
  if (points == data->end() || !points->is_array()) return std::nullopt;
  for (const auto& point : *points) {
    const std::string type = payload_str(point, "entryPointType");
    if (type != "video" && type != "phone") continue;
    // An entry point without an address does not end the search; a later one may have it.
    if (auto uri = payload_nonempty_str(point, "uri")) return uri;
  }
  return std::nullopt;
}

}  // namespace

CardStatus create_calendar_event(BackendClient& client, Json& payload) {
  // Trimming serves only this check for blanks; the body below carries the texts untrimmed.
  if (payload_trimmed(payload, "title").empty() || payload_trimmed(payload, "startIso").empty() ||
      payload_trimmed(payload, "endIso").empty()) {
    set_error_message(payload, "Missing title, start, or end.");
    return CardStatus::failed;
  }
  // Settled before a token is asked for, so an Apple event never reaches Google.
  if (ascii_lower(payload_trimmed(payload, "account")) == "apple") {
    set_error_message(payload,
                      "This event targets your Apple Calendar, which isn't available on Windows — approve it from "
                      "your Mac, or ask me to put it on Google Calendar.");
    return CardStatus::failed;
  }
  const std::optional<std::string> account = card_google_account(payload);
  auto token = backend::provider_token(client, account);
  if (!token) {
    set_error_message(payload, "Google sign-in expired — reconnect in the dashboard.");
    return CardStatus::failed;
  }

  const std::vector<std::string> attendees = next_attendee_emails(payload);
  Json body = Json::object();
  body["summary"] = payload_str(payload, "title");
  body["start"] = Json{{"dateTime", payload_str(payload, "startIso")}};
  body["end"] = Json{{"dateTime", payload_str(payload, "endIso")}};
  if (auto description = payload_nonempty_str(payload, "description")) body["description"] = *description;
  // Without attendees no mail goes out and no Meet link is requested.
  std::string query = "?sendUpdates=none";
  if (!attendees.empty()) {
    Json list = Json::array();
    for (const auto& email : attendees) list.push_back(Json{{"email", email}});
    body["attendees"] = std::move(list);
    body["conferenceData"] = Json{
        {"createRequest",
         Json{{"requestId", uuid_v4(*client.rng)}, {"conferenceSolutionKey", Json{{"type", "hangoutsMeet"}}}}}};
    // Google ignores conferenceData in the body unless the query sets conferenceDataVersion=1, so
    // the two must change together.
    query = "?sendUpdates=all&conferenceDataVersion=1";
  }

  const std::string url =
      backend::google_url(backend::k_google_apis_host, "/calendar/v3/calendars/primary/events" + query);
  auto sent = client.http->send(effect_request(
      backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, url), *token), body)));
  if (!sent) {
    set_error_message(payload, fmt::format("Couldn't create event: {}", sent.error().to_string()));
    return CardStatus::failed;
  }
  if (sent->status == 401 || sent->status == 403) {
    // Drops the refused token so that a later approval does not pick it up from the cache again;
    // this attempt is not repeated.
    backend::clear_provider_token_cache(client, account);
    set_error_message(payload, "Calendar rejected our token. Reconnect Google.");
    return CardStatus::failed;
  }
  if (sent->status < 200 || sent->status > 299) {
    const std::string text = sent->body ? *sent->body : std::string();
    set_error_message(payload, fmt::format("Couldn't create event (HTTP {}): {}", sent->status,
                                           truncate_utf8_chars(text, k_error_excerpt_chars)));
    return CardStatus::failed;
  }
  // The event exists from here on. An empty or unreadable reply therefore costs only the join link
  // and must not fail the card, as a second approval would create a second event.
  Json reply = Json::object();
  if (sent->body) {
    if (auto parsed = json::parse_strict(*sent->body)) reply = std::move(*parsed);
  }
  if (auto link = conferencing_url(reply)) payload["conferencingUrl"] = *link;
  set_error_message(payload, std::nullopt);
  return CardStatus::applied;
}

}  // namespace tallowmere::cards
