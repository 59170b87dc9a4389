// The cards of the assistant's remote browser: a hand-off card (approving
// it ends the hand-off on the assistant host) and a purchase approval card
// (approving it has the service mint an approval token, kept in the card).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cards/card.h"

namespace tallowmere::cards {

// The card payloads, read strictly: unknown keys are ignored, a known key of
// the wrong JSON type fails the reading.
struct BrowserHandoffProposalWire {
  std::string handoff_id;
  std::string site;
};
struct BrowserApprovalProposalWire {
  std::string site;
  std::string label;
  std::optional<std::string> total;
  std::optional<std::string> screenshot_file_id;
};
std::expected<BrowserHandoffProposalWire, std::string> read_browser_handoff_wire(const Json& payload);
std::expected<BrowserApprovalProposalWire, std::string> read_browser_approval_wire(const Json& payload);

// The site as a bare host name (scheme, user, port, path and one leading
// "www." removed), or nothing when what remains is not a plausible host.
std::optional<std::string> purchase_site_host(std::string_view site);

}  // namespace tallowmere::cards
