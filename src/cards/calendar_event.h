// Calendar events made from cards, and the end time of a reminder event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "cards/card.h"

namespace tallowmere::cards {

// The instant 900 seconds after a date-time text ("2025-03-10T09:00:00+01:00",
// "2025-03-10 23:50:00Z", "2025-03-10T09:00" read as UTC), as
// "YYYY-MM-DDTHH:MM:SSZ"; nothing for a text it cannot read.
std::optional<std::string> parse_when_iso(std::string_view text);

// The first of "fromAccountKey" and "fromAccountEmail" that is not blank,
// trimmed: the Google account a card names.
std::optional<std::string> card_google_account(const Json& payload);
// The non-empty "email" texts of the "attendees" objects, in card order.
std::vector<std::string> next_attendee_emails(const Json& payload);

// Carries out a calendar card's effect on its payload: writes
// "errorMessage" (and the event's join link) and answers applied or failed.
CardStatus create_calendar_event(BackendClient& client, Json& payload);

}  // namespace tallowmere::cards
