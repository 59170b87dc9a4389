/*
 * Turns Gmail and Linear card payloads into typed records, builds the JSON bodies for the two
 * changes, posts them and reads the answers back. A card executor first reads the wire record,
 * then checks it with the id helpers, then builds a body and passes it to the matching post
 * function. Both post functions go through one shared helper, which sorts failures into
 * configuration, sign-in, network, status and bad-reply kinds. The builders check neither ids nor
 * lengths, so the caller must have done that before posting. No state is kept between calls.
 */
#include "cards/integration_proxy.h"

#include <algorithm>

#include "backend/auth.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

using backend::Method;

// Folds absent and blank into one case, so the body builders can leave a key out with a single
// test. "  a " gives "a"; "   " gives nothing.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Fields are read one after another and the reader is asked once at the end whether any of them
// failed, so no partly read record gets out.
std::expected<GmailModifyProposalWire, std::string> read_gmail_modify_wire(const Json& payload) {
  json::RecordReader reader(payload);
  GmailModifyProposalWire wire;
  if (payload.is_object()) {
    wire.action = text_or_empty(payload, "action", reader);
    // The key is looked for first because a card that targets a thread may have no messageIds; the
    // list then stays empty and the executor decides whether that is allowed.
    if (payload.contains("messageIds")) wire.message_ids = reader.required<std::vector<std::string>>("messageIds");
    wire.thread_id = reader.optional<std::string>("threadId");
  }
  if (!reader.ok()) return std::unexpected(reader.error());
  return wire;
}

// A missing team or title comes out as empty text here, not as an error. The executor tells the
// user which of the two is lacking.
std::expected<LinearIssueProposalWire, std::string> read_linear_issue_wire(const Json& payload) {
  json::RecordReader reader(payload);
  LinearIssueProposalWire wire;
  if (payload.is_object()) {
    wire.team_id = text_or_empty(payload, "teamId", reader);
    wire.title = text_or_empty(payload, "title", reader);
    wire.description = reader.optional<std::string>("description");
    wire.priority = reader.optional<std::int64_t>("priority");
    wire.assignee_id = reader.optional<std::string>("assigneeId");
    wire.account_key = reader.optional<std::string>("accountKey");
  }
  if (!reader.ok()) return std::unexpected(reader.error());
  return wire;
}

std::optional<std::string> issue_identifier(const LinearIssueCreated& created) {
  return created.issue ? trimmed_nonblank(created.issue->identifier) : std::nullopt;
}

std::optional<std::string> issue_url(const LinearIssueCreated& created) {
  return created.issue ? trimmed_nonblank(created.issue->url) : std::nullopt;
}

// Keeps order and duplicates: {" a ", "", "a"} gives {"a", "a"}, and both count towards the
// caller's limit.
std::vector<std::string> next_trimmed_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string_view trimmed = trim_white_space(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// A 36-character UUID passes. The cast matters because isxdigit is undefined for a negative char,
// which a non-ASCII byte can be.
bool is_linear_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The ranges are spelled out because isxdigit would let A-F through. Length is the caller's to
// check.
bool is_lowercase_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json build_gmail_modify_body(std::string_view action, const std::vector<std::string>& message_ids,
                             const std::optional<std::string>& thread_id, const std::optional<std::string>& account) {
  Json body = Json::object();
  body["action"] = action;
  // A thread wins over ids, and the ids are then dropped without notice. The executor therefore
  // refuses a card with both before it gets here.
  if (auto thread = trimmed_nonblank(thread_id)) {
    body["thread_id"] = *thread;
  } else {
    body["message_ids"] = message_ids;
  }
  if (auto acct = trimmed_nonblank(account)) body["account"] = *acct;
  return body;
}

Json build_linear_issue_body(std::string_view team_id, std::string_view title,
                             const std::optional<std::string>& description, std::optional<std::int64_t> priority,
                             const std::optional<std::string>& assignee_id, const std::optional<std::string>& account) {
  Json body = Json::object();
  body["team_id"] = team_id;
  body["title"] = title;
  if (auto d = trimmed_nonblank(description)) body["description"] = *d;
  // Tested for presence, not for value, so a priority of 0 is still sent.
  if (priority) body["priority"] = *priority;
  if (auto a = trimmed_nonblank(assignee_id)) body["assignee_id"] = *a;
  if (auto a = trimmed_nonblank(account)) body["account"] = *a;
  return body;
}

namespace {

// One POST to the proxy: the stored access token as it is (no refresh
// first), sent once on a connection of its own.
std::expected<Json, IntegrationCallError> post_to_proxy(BackendClient& client, std::string_view path,
                                                        const Json& body) {
  // Checked before the token is read, so a missing base is reported as NotConfigured even when the
  // user is also signed out.
  std::string_view base = trim_white_space(client.config.integrations_api_base);
  if (base.empty() || base.find("REPLACE_") != std::string_view::npos) {
    return std::unexpected(IntegrationCallError{IntegrationCallError::Kind::NotConfigured});
  }
  auto token = backend::read_secret(*client.store, "access_token");
  if (!token) return std::unexpected(IntegrationCallError{IntegrationCallError::Kind::NotSignedIn});
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The paths start with a slash, so those ending the base are removed first: "host//" and "/x"
  // join as "host/x".
  const std::string url = std::string(base) + std::string(path);
  auto sent = client.http->send(
      effect_request(backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, url), *token), body)));
  if (!sent) return std::unexpected(IntegrationCallError{IntegrationCallError::Kind::Network, 0, sent.error().to_string()});
  // Decided on the status alone: the body of a refused call is neither read nor passed on.
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(IntegrationCallError{IntegrationCallError::Kind::Status, sent->status});
  }
  // The body carries its own result, since reading it can fail after a good status has arrived.
  // That counts as a network failure, with status 0.
  if (!sent->body) {
    return std::unexpected(IntegrationCallError{IntegrationCallError::Kind::Network, 0, sent->body.error().to_string()});
  }
  // An empty body, broken JSON, or valid JSON such as [] all end here; the callers may rely on
  // having an object.
  auto parsed = json::parse_strict(*sent->body);
  if (!parsed || !parsed->is_object()) return std::unexpected(IntegrationCallError{IntegrationCallError::Kind::BadReply});
  return std::move(*parsed);
}

IntegrationCallError bad_reply() { return IntegrationCallError{IntegrationCallError::Kind::BadReply}; }

}  // namespace

std::expected<GmailModifyResponse, IntegrationCallError> post_gmail_modify(BackendClient& client, const Json& body) {
  auto reply = post_to_proxy(client, "/integrations/google/gmail-modify", body);
  if (!reply) return std::unexpected(reply.error());
  json::RecordReader reader(*reply);
  GmailModifyResponse out;
  // A missing key takes the default, while a value of the wrong type makes the whole reply a
  // BadReply through the check below.
  out.ok = reader.or_default<bool>("ok", false);
  out.modified = reader.or_default<std::uint32_t>("modified", 0);
  if (!reader.ok()) return std::unexpected(bad_reply());
  return out;
}

std::expected<LinearIssueCreated, IntegrationCallError> post_linear_issue(BackendClient& client, const Json& body) {
  auto reply = post_to_proxy(client, "/integrations/linear/create-issue", body);
  if (!reply) return std::unexpected(reply.error());
  json::RecordReader reader(*reply);
  LinearIssueCreated out;
  out.ok = reader.or_default<bool>("ok", false);
  out.account_key = reader.optional<std::string>("account_key");
  if (auto issue = reader.optional<Json>("issue")) {
    // The nested object has a reader of its own, whose errors the outer reader does not see. Both
    // must be asked, or a malformed issue would pass as one with empty fields.
    json::RecordReader inner(*issue);
    LinearIssueCreatedIssue created;
    created.id = inner.optional<std::string>("id");
    created.identifier = inner.optional<std::string>("identifier");
    created.title = inner.optional<std::string>("title");
    created.url = inner.optional<std::string>("url");
    if (!inner.ok()) return std::unexpected(bad_reply());
    out.issue = std::move(created);
  }
  if (!reader.ok()) return std::unexpected(bad_reply());
  return out;
}

}  // namespace tallowmere::cards
