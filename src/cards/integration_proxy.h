// Gmail and Linear changes that approved cards ask for go through the
// service's integration proxy, which holds the user's Google and Linear
// connections: one small JSON POST on the integrations API base, with the
// stored access token, sent once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/card.h"

namespace tallowmere::cards {

// The card payloads, read strictly: unknown keys are ignored, a known key of
// the wrong JSON type fails the whole reading.
struct GmailModifyProposalWire {
  std::string action;
  std::vector<std::string> message_ids;
  std::optional<std::string> thread_id;
};
struct LinearIssueProposalWire {
  std::string team_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::int64_t> priority;
  std::optional<std::string> assignee_id;
  std::optional<std::string> account_key;
};
std::expected<GmailModifyProposalWire, std::string> read_gmail_modify_wire(const Json& payload);
std::expected<LinearIssueProposalWire, std::string> read_linear_issue_wire(const Json& payload);

// The proxy's replies.
struct GmailModifyResponse {
  bool ok = false;
  std::uint32_t modified = 0;
};
struct LinearIssueCreatedIssue {
  std::optional<std::string> id, identifier, title, url;
};
struct LinearIssueCreated {
  bool ok = false;
  std::optional<LinearIssueCreatedIssue> issue;
  std::optional<std::string> account_key;
};
// The issue's identifier (resp. URL) trimmed, or nothing when absent or
// blank.
std::optional<std::string> issue_identifier(const LinearIssueCreated& created);
std::optional<std::string> issue_url(const LinearIssueCreated& created);

struct IntegrationCallError {
  enum class Kind : std::uint8_t { NotConfigured, NotSignedIn, Status, Network, BadReply };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Status
  std::string message;       // Network: the HTTP client's text (never shown to the user)
};

// The ids of `ids`, trimmed, blank ones left out.
std::vector<std::string> next_trimmed_ids(const std::vector<std::string>& ids);
// 8 to 64 characters, each '-' or a hexadecimal digit of either case.
bool is_linear_id(std::string_view text);
// Every character 0-9 or a-f (the empty text passes).
bool is_lowercase_hex(std::string_view text);

// {"action", "thread_id"} with a non-blank thread (trimmed), else
// {"action", "message_ids"}; then "account" when one is given and not blank.
Json build_gmail_modify_body(std::string_view action, const std::vector<std::string>& message_ids,
                             const std::optional<std::string>& thread_id, const std::optional<std::string>& account);
// {"team_id", "title"} as given, then "description", "priority",
// "assignee_id" and "account" when given (texts trimmed and not blank).
Json build_linear_issue_body(std::string_view team_id, std::string_view title,
                             const std::optional<std::string>& description, std::optional<std::int64_t> priority,
                             const std::optional<std::string>& assignee_id, const std::optional<std::string>& account);

// POST "/integrations/google/gmail-modify" and "/integrations/linear/create-issue".
std::expected<GmailModifyResponse, IntegrationCallError> post_gmail_modify(BackendClient& client, const Json& body);
std::expected<LinearIssueCreated, IntegrationCallError> post_linear_issue(BackendClient& client, const Json& body);

}  // namespace tallowmere::cards
