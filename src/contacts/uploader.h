// Learning events sent to the service: every fact the user teaches the
// contact book goes to "/v1/tools/remember" on the contacts base, once, in
// a task of its own, so no command ever waits for the network.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::contacts {

// One learning event: "action" and the event's own keys, written in
// ascending key order.
using LearningOp = json::Json;

LearningOp remember_nickname_op(std::string_view phrase, std::string_view contact_id);
LearningOp set_preference_op(std::string_view contact_id, std::string_view key, std::string_view value);
LearningOp remember_alias_op(std::string_view query, std::string_view channel, std::string_view contact_id);
LearningOp reject_alias_op(std::string_view query, std::string_view channel, std::string_view contact_id);
// "context_hint" only for a hint that is present and not empty.
LearningOp record_disambiguation_op(std::string_view query, std::string_view chosen_id,
                                    const std::vector<std::string>& rejected_ids,
                                    const std::optional<std::string>& context_hint);
LearningOp set_self_op(std::string_view key, std::string_view value);

// Starts a detached task (the application's runtime in the program).
using TaskSpawner = std::function<void(std::function<void()>)>;

class ContactLearningUploader {
 public:
  ContactLearningUploader(std::shared_ptr<backend::BackendClient> client, TaskSpawner spawn);
  // Hands the op over and returns at once.
  void enqueue(LearningOp op) const;

 private:
  std::shared_ptr<backend::BackendClient> client_;
  TaskSpawner spawn_;
};

// The task body: one POST with the access token; nothing is retried,
// logged or reported. A base that is not configured or a missing token
// sends nothing. Returns whether the service took the op (for tests).
bool contact_learning_upload(backend::BackendClient& client, const LearningOp& op);

}  // namespace tallowmere::contacts
