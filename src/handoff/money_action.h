// The purchase approval request: the service mints a one-time approval
// token for a payment on a web site, which the purchase card keeps. The
// token is never logged or shown in a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "backend/mod.h"

namespace tallowmere::handoff {

struct MoneyActionRequest {
  std::string host;
  std::string label;
  std::optional<std::string> amount_label;
  std::optional<std::string> screenshot_file_id;
};

struct MoneyActionError {
  enum class Kind : std::uint8_t { NotConfigured, NotSignedIn, Network, Status, InvalidReply };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Status
  std::string message;       // Network: the HTTP client's text
};

// {"host", "label"[, "amount_label"][, "screenshot_file_id"]}, in this order.
std::string money_action_body(const MoneyActionRequest& request);

// POST "{chat base}/chat/approvals/money-action" once with the ID token; the
// reply's non-empty "token".
std::expected<std::string, MoneyActionError> post_money_action(backend::BackendClient& client,
                                                               const MoneyActionRequest& request);

}  // namespace tallowmere::handoff
