/*
 * Carries out two kinds of approved card. Each execute function reads the card payload into a wire
 * struct, trims and checks the values, makes one call through the handoff code and ends in
 * card_failed or card_applied. Nothing is sent until the required values have passed. In a
 * purchase, an unusable optional value of the right type is dropped instead of failing the card,
 * and the token that comes back is written into the payload.
 */
#include "cards/browser_cards.h"

#include <algorithm>

#include <fmt/format.h>

#include "cards/executor.h"
#include "handoff/handoff.h"
#include "handoff/money_action.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

// Stands for every fault in the payload, from a wrong type to a bad id; the reader's own error
// text is not shown.
constexpr std::string_view k_handoff_malformed = "This hand-off card is malformed.";
constexpr std::string_view k_purchase_malformed = "This purchase card is malformed.";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view cut_at_first(std::string_view text, std::string_view any_of) {
  const auto at = text.find_first_of(any_of);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// Works in two steps: kinds with a fixed meaning return from the first switch, and Kind::Status
// leaves it to be told apart by its HTTP status.
std::string purchase_failure_text(const handoff::MoneyActionError& error) {
  using Kind = handoff::MoneyActionError::Kind;
  switch (error.kind) {
    case Kind::NotConfigured: return "Your assistant isn't deployed yet.";
    case Kind::NotSignedIn: return "Sign in to Kelu first.";
    case Kind::Network: return fmt::format("Approval failed: {}", error.message);
    case Kind::InvalidReply: return "Approval response was invalid.";
    case Kind::Status: break;
  }
  switch (error.status) {
    case 400: return "The approval request was rejected — ask Kelu to re-propose it.";
    case 401:
    case 403: return "Your session expired — sign in again and retry.";
    case 429: return "Too many approvals — try again in a minute.";
    default: return fmt::format("Approval failed ({}).", error.status);
  }
}

}  // namespace

// Problems collect in the reader and are checked once, after the last key.
std::expected<BrowserHandoffProposalWire, std::string> read_browser_handoff_wire(const Json& payload) {
  json::RecordReader reader(payload);
  BrowserHandoffProposalWire wire;
  if (payload.is_object()) {
    wire.handoff_id = text_or_empty(payload, "handoffId", reader);
    wire.site = text_or_empty(payload, "site", reader);
  }
  if (!reader.ok()) return std::unexpected(reader.error());
  return wire;
}

std::expected<BrowserApprovalProposalWire, std::string> read_browser_approval_wire(const Json& payload) {
  json::RecordReader reader(payload);
  BrowserApprovalProposalWire wire;
  if (payload.is_object()) {
    wire.site = text_or_empty(payload, "site", reader);
    wire.label = text_or_empty(payload, "label", reader);
    // Kept optional, so that an absent value stays distinct from an empty one until the execute
    // function decides.
    wire.total = reader.optional<std::string>("total");
    wire.screenshot_file_id = reader.optional<std::string>("screenshotFileId");
  }
  if (!reader.ok()) return std::unexpected(reader.error());
  return wire;
}

std::optional<std::string> purchase_site_host(std::string_view site) {
  const std::string lowered = to_lower_full(trim_white_space(site));
  std::string_view host = lowered;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
    // The path goes first, so an "@" in a path or query is not taken for the end of the user part.
    host = cut_at_first(host.substr(scheme + 3), "/?#");
    // The last "@" counts, so nothing written before it can pass for the host.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // The port is cut after the user part, which may hold a ":" of its own before a password.
    host = cut_at_first(host, ":");
  } else {
    // Without a scheme a ":" is not taken for a port: such a site stays
    // unusable rather than guessed at.
    host = cut_at_first(host, "/");
  }
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (host.size() < 3 || host.size() > 253 || host.find("..") != std::string_view::npos) return std::nullopt;
  // Capitals were lowered above. This also refuses what the branch without a scheme leaves in
  // place, such as ":", "?" or "@", and any non-ASCII letter.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return std::string(host);
}

CardStatus execute_browser_handoff_card(Approval& a) {
  auto wire = read_browser_handoff_wire(a.payload);
  if (!wire) return card_failed(a.payload, k_handoff_malformed);
  const std::string id(trim_white_space(wire->handoff_id));
  if (!handoff::is_valid_handoff_id(id)) return card_failed(a.payload, k_handoff_malformed);
  // Ended now or already over on the host: either way the hand-off is done.
  auto ended = handoff::handoff_request(a.client, id);
  if (!ended) return card_failed(a.payload, handoff::handoff_error_text(ended.error()));
  return card_applied(a.payload);
}

CardStatus execute_browser_approval_card(Approval& a) {
  auto wire = read_browser_approval_wire(a.payload);
  if (!wire) return card_failed(a.payload, k_purchase_malformed);
  auto host = purchase_site_host(wire->site);
  if (!host) return card_failed(a.payload, k_purchase_malformed);
  const std::string label(trim_white_space(wire->label));
  if (label.empty() || utf8_length(label) > 500) return card_failed(a.payload, k_purchase_malformed);

  handoff::MoneyActionRequest request{*host, label, std::nullopt, std::nullopt};
  if (wire->total) {
    const std::string total(trim_white_space(*wire->total));
    // A total of 0 or 81 characters is left out and the approval goes on without it, whereas a bad
    // label fails the card.
    if (const auto n = utf8_length(total); n >= 1 && n <= 80) request.amount_label = total;
  }
  if (wire->screenshot_file_id) {
    const std::string id(trim_white_space(*wire->screenshot_file_id));
    // Counting bytes is enough here, since is_id_char admits ASCII only.
    if (!id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), is_id_char)) {
      request.screenshot_file_id = id;
    }
  }
  auto token = handoff::post_money_action(a.client, request);
  if (!token) return card_failed(a.payload, purchase_failure_text(token.error()));
  // Set before card_applied receives the payload. Indexing by key is valid because a payload that
  // is not an object leaves the site empty and has already failed at the host check.
  a.payload["approvalToken"] = std::move(*token);
  return card_applied(a.payload);
}

}  // namespace tallowmere::cards
