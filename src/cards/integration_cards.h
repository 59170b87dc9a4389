// Cards with their own approval path: an integration write (one call the
// service makes to a connected integration) and a connection to a web
// service with the key the user typed into the card. Each sends its one
// request once, records the outcome in the card and writes it back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cards/commands.h"

namespace tallowmere::cards {

struct IntegrationWriteReply {
  std::string status;  // "applied" or "failed"
  std::uint16_t response_status = 0;  // 0 when no reply was received
  std::optional<std::string> response_body;  // the start of a 2xx reply; never stored in the card
  std::optional<std::string> error_message;
};
// The card's stored kind is not consulted: it is handled as "integration_write".
std::expected<IntegrationWriteReply, BackendError> apply_integration_write(BackendClient& client,
                                                                           const CardRef& card);

struct ConnectReply {
  std::string status;
  std::optional<std::string> error_message;
};
// `secret` goes into the request body only: never into the card, the
// reply, a log line or a file.
std::expected<ConnectReply, BackendError> connect_integration(BackendClient& client, const CardRef& card,
                                                              const std::string& secret);

}  // namespace tallowmere::cards
