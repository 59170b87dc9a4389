/*
 * Lists, creates, updates, deletes and distils skills through the chat API, and converts them
 * between JSON and typed records. Listing reads each element into a row and drops those it cannot
 * read. A new skill is first built locally with its id and times, then posted; an update sends
 * only the editable fields to the skill's own address. Distilling returns a suggestion and saves
 * nothing here, so a caller who wants to keep it must build a record and create it. Writes fetch
 * the token once and share it among their attempts.
 */
#include "cards/skills.h"

#include <fmt/format.h>

#include "backend/call.h"
#include "backend/chat.h"
#include "backend/retry.h"
#include "cards/card.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::cards {
namespace {

using backend::BackendError;
using backend::Method;

// Both calls: the chat API's token, then up to three attempts. A 409 is not
// a retryable status, so the skill limit ends the call after one request.
std::expected<void, BackendError> send_skill(backend::BackendClient& client, Method method, const std::string& url,
                                             const json::Json& body) {
  // Fetched before the attempts start, so a missing token ends the call without a request, and
  // each attempt uses the same one.
  auto token = backend::chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  // The lambda builds a fresh request for each attempt from the same url, token and body.
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(method, url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply's content is not looked at; for both callers success is all that counts.
  return {};
}

// Missing and null both succeed and leave out as it was, so pass a fresh value. Only a present
// value of another type fails.
bool optional_text(const json::Json& row, std::string_view key, std::optional<std::string>& out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A text that may be left out (then empty) but never null.
bool defaulted_text(const json::Json& row, std::string_view key, std::string& out) {
  auto it = row.find(key);
  if (it == row.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The strictest of the three readers: missing, null and non-text all fail. An empty string is
// still accepted. The row must be an object.
bool required_text(const json::Json& row, std::string_view key, std::string& out) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// All or nothing: ["a", 1] gives no list at all, whereas [] gives an empty list. Callers tell the
// two apart by testing the optional.
std::optional<std::vector<std::string>> texts(const json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& t : value) {
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.get<std::string>());
  }
  return out;
}

}  // namespace

// Keys are camelCase and keep the order written here. read_skill_row expects snake_case such as
// created_at, so this output cannot be read back by it. Absent texts appear as null instead of
// being left out.
json::OrderedJson skill_row_json(const SkillRow& row) {
  auto text = [](const std::optional<std::string>& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr); };
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["description"] = row.description;
  out["instructions"] = row.instructions;
  out["triggers"] = row.triggers;
  out["useCount"] = row.use_count;
  out["lastUsedAt"] = text(row.last_used_at);
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  out["createdFromSessionId"] = text(row.created_from_session_id);
  return out;
}

// One unreadable field rejects the whole row, and the caller gets no hint which. The object test
// comes first because the readers below look up keys.
std::optional<SkillRow> read_skill_row(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  SkillRow row;
  if (!required_text(value, "id", row.id) || !required_text(value, "name", row.name) ||
      !defaulted_text(value, "description", row.description) ||
      !defaulted_text(value, "instructions", row.instructions) ||
      !optional_text(value, "last_used_at", row.last_used_at) || !required_text(value, "created_at", row.created_at) ||
      !required_text(value, "updated_at", row.updated_at) ||
      !optional_text(value, "created_from_session_id", row.created_from_session_id)) {
    return std::nullopt;
  }
  // Missing or null leaves the row's default, but a list with one entry that is not text rejects
  // the row.
  if (auto t = value.find("triggers"); t != value.end() && !t->is_null()) {
    auto list = texts(*t);
    if (!list) return std::nullopt;
    row.triggers = std::move(*list);
  }
  // Same leniency as for triggers; a count that does not convert to 32 bits unsigned rejects the
  // row.
  if (auto c = value.find("use_count"); c != value.end() && !c->is_null()) {
    auto count = json::convert<std::uint32_t>(*c);
    if (!count) return std::nullopt;
    row.use_count = *count;
  }
  return row;
}

std::expected<std::vector<SkillRow>, BackendError> list_skills_remote(backend::BackendClient& client) {
  auto url = backend::join_chat_url(client.config.chat_api_base, "chat/skills");
  if (!url) return std::unexpected(std::move(url.error()));
  // Uses the stored id_token directly, unlike the writes below, which ask chat_api_token.
  auto reply = backend::get_with_bearer(client, *url, "id_token");
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = backend::decode_json(reply->body);
  if (!value) return std::unexpected(std::move(value.error()));
  // The lookup is made only on an object. The test below repeats is_object first, so the iterator
  // is never dereferenced for any other kind of value.
  auto skills = value->is_object() ? value->find("skills") : value->end();
  if (!value->is_object() || skills == value->end() || !skills->is_array()) {
    return std::unexpected(BackendError::decode("missing skills array"));
  }
  std::vector<SkillRow> rows;
  for (const auto& element : *skills) {
    // A bad row is skipped so that it does not hide the rest: three elements, one without an id,
    // give two rows and no error.
    if (auto row = read_skill_row(element)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<void, BackendError> delete_skill_remote(backend::BackendClient& client, std::string_view id) {
  // A blank id would leave no skill named at the end of the path, so it is refused before a token
  // or a request is spent on it.
  if (trim_white_space(id).empty()) return std::unexpected(BackendError::decode("skill id required for delete"));
  auto url =
      backend::join_chat_url(client.config.chat_api_base, fmt::format("chat/skills/{}", backend::chat_path_segment(id)));
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  // Repeating a delete does no harm: if an earlier attempt worked but its answer was lost, the
  // next may get 404, which counts as success below.
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::bearer_auth(backend::http_request(Method::Delete, *url), *token);
  });
  // A skill the service no longer has is as deleted as can be.
  if (!reply && !(reply.error().kind == BackendError::Kind::Http && reply.error().status == 404)) {
    return std::unexpected(std::move(reply.error()));
  }
  return {};
}

// Calls send_attempts itself instead of send_skill because it needs the reply's body.
std::expected<DistilledSkill, BackendError> distill_skill_remote(backend::BackendClient& client,
                                                                 std::string_view session_id,
                                                                 const std::optional<std::string>& anchor) {
  auto url = backend::join_chat_url(client.config.chat_api_base, "chat/skills/distill");
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  json::Json body = {{"session_id", session_id}};
  // Left out altogether when there is no anchor, not sent as null.
  if (anchor) body["anchor_message_id"] = *anchor;
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = backend::decode_json(reply->body);
  if (!value) return std::unexpected(std::move(value.error()));
  DistilledSkill out;
  // Stays empty both when the key is missing and when the list is malformed, so one test below
  // covers the two.
  std::optional<std::vector<std::string>> triggers;
  if (value->is_object()) {
    if (auto t = value->find("suggested_triggers"); t != value->end()) triggers = texts(*t);
  }
  // All four parts are required, since a suggestion is only useful whole. Empty texts and an empty
  // trigger list do pass. The object test must stay first, because required_text looks up keys.
  if (!value->is_object() || !required_text(*value, "suggested_name", out.name) ||
      !required_text(*value, "suggested_description", out.description) ||
      !required_text(*value, "suggested_instructions", out.instructions) || !triggers) {
    return std::unexpected(BackendError::decode("not a skill suggestion"));
  }
  out.triggers = std::move(*triggers);
  return out;
}

// Makes no request. The id is chosen here, before sending, so every attempt of a later create
// carries the same id.
SkillInput new_skill_record(const backend::BackendClient& client, std::string name, std::string description,
                            std::string instructions, std::vector<std::string> triggers,
                            std::optional<std::string> created_from_session_id) {
  SkillInput skill;
  skill.id = uuid_v4(*client.rng);
  skill.name = std::move(name);
  skill.description = std::move(description);
  skill.instructions = std::move(instructions);
  skill.triggers = std::move(triggers);
  skill.created_at = now_iso8601_millis(client);
  // Copied, not read from the clock again, so a skill that was never edited has exactly equal
  // times.
  skill.updated_at = skill.created_at;
  skill.created_from_session_id = std::move(created_from_session_id);
  return skill;
}

// Sends the record as given, without checking the id or stamping times; new_skill_record fills
// those in.
std::expected<void, BackendError> create_skill_remote(backend::BackendClient& client, const SkillInput& skill) {
  auto url = backend::join_chat_url(client.config.chat_api_base, "chat/skills");
  if (!url) return std::unexpected(std::move(url.error()));
  json::Json body = json::Json::object();
  body["id"] = skill.id;
  body["name"] = skill.name;
  body["description"] = skill.description;
  body["instructions"] = skill.instructions;
  body["triggers"] = skill.triggers;
  body["created_at"] = skill.created_at;
  body["updated_at"] = skill.updated_at;
  // The only optional field: a skill not made from a session has no such key in the request.
  if (skill.created_from_session_id) body["created_from_session_id"] = *skill.created_from_session_id;
  return send_skill(client, Method::Post, *url, body);
}

// The id travels in the path only. The creation time and source session are not sent, so changing
// them in the record has no effect here.
std::expected<void, BackendError> update_skill_remote(backend::BackendClient& client, const SkillInput& skill) {
  if (trim_white_space(skill.id).empty()) return std::unexpected(BackendError::decode("skill id required for update"));
  auto url = backend::join_chat_url(client.config.chat_api_base,
                                    fmt::format("chat/skills/{}", backend::chat_path_segment(skill.id)));
  if (!url) return std::unexpected(std::move(url.error()));
  json::Json body = json::Json::object();
  body["name"] = skill.name;
  body["description"] = skill.description;
  body["instructions"] = skill.instructions;
  body["triggers"] = skill.triggers;
  // Taken from the record as it is. The caller must set a new time before calling, or the old one
  // is sent again.
  body["updated_at"] = skill.updated_at;
  return send_skill(client, Method::Patch, *url, body);
}

}  // namespace tallowmere::cards
