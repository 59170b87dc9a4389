/*
 * Builds the JSON objects that describe what a user taught the contact book and posts them one at
 * a time. The builder functions only fill in an object. ContactLearningUploader::enqueue wraps it
 * in a task for the spawner, and that task runs contact_learning_upload, which resolves the URL,
 * fetches a token and sends. The result is dropped on that path, so a caller of enqueue can't
 * learn whether the op arrived.
 */
#include "contacts/uploader.h"

#include "backend/auth.h"
#include "backend/call.h"
#include "util/text.h"

namespace tallowmere::contacts {

LearningOp remember_nickname_op(std::string_view phrase, std::string_view contact_id) {
  LearningOp op = LearningOp::object();
  op["action"] = "remember_nickname";
  op["phrase"] = phrase;
  op["contact_id"] = contact_id;
  return op;
}

LearningOp set_preference_op(std::string_view contact_id, std::string_view key, std::string_view value) {
  LearningOp op = LearningOp::object();
  op["action"] = "set_preference";
  op["contact_id"] = contact_id;
  op["key"] = key;
  op["value"] = value;
  return op;
}

namespace {
// Both alias events have the same keys and differ only in the action, so a key changed here
// changes for both.
LearningOp alias_op(std::string_view action, std::string_view query, std::string_view channel,
                    std::string_view contact_id) {
  LearningOp op = LearningOp::object();
  op["action"] = action;
  op["query"] = query;
  op["channel"] = channel;
  op["contact_id"] = contact_id;
  return op;
}
}  // namespace

LearningOp remember_alias_op(std::string_view query, std::string_view channel, std::string_view contact_id) {
  return alias_op("remember_alias", query, channel, contact_id);
}

LearningOp reject_alias_op(std::string_view query, std::string_view channel, std::string_view contact_id) {
  return alias_op("reject_alias", query, channel, contact_id);
}

LearningOp record_disambiguation_op(std::string_view query, std::string_view chosen_id,
                                    const std::vector<std::string>& rejected_ids,
                                    const std::optional<std::string>& context_hint) {
  LearningOp op = LearningOp::object();
  op["action"] = "record_disambiguation";
  op["query"] = query;
  op["chosen_contact_id"] = chosen_id;
  op["rejected_contact_ids"] = rejected_ids;
  // An absent hint and an empty one give the same object, with no such key.
  if (context_hint && !context_hint->empty()) op["context_hint"] = *context_hint;
  return op;
}

LearningOp set_self_op(std::string_view key, std::string_view value) {
  LearningOp op = LearningOp::object();
  op["action"] = "set_self";
  op["key"] = key;
  op["value"] = value;
  return op;
}

ContactLearningUploader::ContactLearningUploader(std::shared_ptr<backend::BackendClient> client, TaskSpawner spawn)
    : client_(std::move(client)), spawn_(std::move(spawn)) {}

void ContactLearningUploader::enqueue(LearningOp op) const {
  // Without a client or a spawner the op is dropped silently.
  if (!client_ || !spawn_) return;
  // The task owns the op and a share of the client instead of capturing this, so it may still run
  // after the uploader is destroyed.
  spawn_([client = client_, op = std::move(op)] { contact_learning_upload(*client, op); });
}

bool contact_learning_upload(backend::BackendClient& client, const LearningOp& op) {
  // The base is used as configured: trimmed, but a trailing "/" is kept.
  auto url = backend::join_service_url(client.config.contacts_api_base, "/v1/tools/remember");
  // The URL is settled first, so an unusable base costs no token lookup.
  if (!url) return false;
  auto token = backend::call_bearer_token(client, backend::StoredTokens::access_token);
  if (!token) return false;
  // Sent once: a learning event is a fact, and a second copy would count twice.
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, *url), *token), op);
  });
  return reply.has_value();
}

}  // namespace tallowmere::contacts
