// Catch-up sender suppressions: the service keeps, per user, the senders
// whose messages catch-up leaves alone. The list lives on the service only;
// these calls hand its records to the UI with fixed camelCase keys.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::catchup {

using backend::BackendClient;
using backend::BackendError;

// [{id, senderEmail, domain, label, ruleText, createdAt}], in the service's
// order.
std::expected<json::OrderedJson, BackendError> list_suppressions(BackendClient& client);

struct NewSuppression {
  std::string sender_email;
  std::optional<std::string> sender_name;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
};
// {suppression, deduped}. A sender address that is blank is refused before
// anything else is looked at.
std::expected<json::OrderedJson, BackendError> create_suppression(BackendClient& client, const NewSuppression& rule);

// Deleting a suppression the service no longer has succeeds.
std::expected<void, BackendError> delete_suppression(BackendClient& client, std::string_view id);

}  // namespace tallowmere::catchup
