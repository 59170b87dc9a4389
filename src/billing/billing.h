// The billing commands' service side: every command is one authorised call
// to the billing API, answered afresh; nothing is cached or stored here.
//
// Each function gives the reply the UI receives (a record written back in
// its declared order, a text, or null) or the BackendError the command
// turns into its structured rejection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"
#include "util/json_record.h"

namespace tallowmere::billing {

using backend::BackendClient;
using backend::BackendError;
using Result = std::expected<json::OrderedJson, BackendError>;

// The two request frames. POSTs are sent once and give the reply body as
// text; GETs make up to three attempts and read the body as `record`.
std::expected<std::string, BackendError> authorized_request(BackendClient& client, std::string_view path,
                                                            const std::optional<json::Json>& body);
Result authorized_get(BackendClient& client, std::string_view path, const json::RecordSchema& record);

// Team.
Result team(BackendClient& client);
Result team_create(BackendClient& client);
Result team_invite(BackendClient& client, const std::string& email);
Result team_remove(BackendClient& client, const std::string& sub);
Result team_request_join(BackendClient& client);
Result team_approve(BackendClient& client, const std::string& sub);
Result team_deny(BackendClient& client, const std::string& sub);
Result team_set_auto_join(BackendClient& client, bool enabled);

// Links to pages of the billing provider, each {"url"}.
Result portal_url(BackendClient& client);
Result credit_pack_url(BackendClient& client, const std::string& pack);
Result checkout_url(BackendClient& client, const std::string& plan, const std::optional<std::string>& period);

// Subscription.
Result status(BackendClient& client);
Result reactivate(BackendClient& client);

// Auto-refill.
struct AutoRefillChange {
  bool enabled = false;
  std::int64_t threshold_credits = 0;
  std::int64_t refill_credits = 0;
  std::int64_t monthly_limit_cents = 0;
};
Result auto_refill_get(BackendClient& client);
Result auto_refill_set(BackendClient& client, const AutoRefillChange& change);

// Referrals, plans and credits.
Result referral(BackendClient& client);
Result invite_friend(BackendClient& client, const std::string& email);
Result plans(BackendClient& client);
Result credits(BackendClient& client);

}  // namespace tallowmere::billing
