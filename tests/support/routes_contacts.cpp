/*
 * Accepts learning events, checks them and appends them to a list that tests can read or wait on.
 * The route handler and the returned object share one state block, so the handler goes on working
 * after the caller drops the object. A request must pass the bearer check and then the shape check
 * before it is stored and waiters are woken.
 */
#include "support/routes_contacts.h"

#include <condition_variable>
#include <mutex>

#include "support/routes_auth.h"

namespace tallowmere::test {

class ContactsRoutes::State {
 public:
  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LearningEvent> learned;
};

namespace {

// The actions a learning event may name, with the keys each must carry.
bool well_formed(const nlohmann::json& op) {
  if (!op.is_object() || !op.contains("action") || !op["action"].is_string()) return false;
  const auto action = op["action"].get<std::string>();
  // True when each listed key holds a string; empty strings pass and extra keys are ignored.
  auto strings = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      if (!op.contains(key) || !op[key].is_string()) return false;
    }
    return true;
  };
  if (action == "remember_nickname") return strings({"phrase", "contact_id"});
  if (action == "set_preference") return strings({"contact_id", "key", "value"});
  if (action == "remember_alias" || action == "reject_alias") return strings({"query", "channel", "contact_id"});
  if (action == "record_disambiguation") {
    return strings({"query", "chosen_contact_id"}) && op.contains("rejected_contact_ids") &&
           op["rejected_contact_ids"].is_array();
  }
  if (action == "set_self") return strings({"key", "value"});
  return false;
}

}  // namespace

std::shared_ptr<ContactsRoutes> ContactsRoutes::install(FakeService& svc, Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  svc.on("POST", "/v1/tools/remember", [state](const RecordedRequest& request) {
    auto bearer = request.bearer();
    if (!bearer) return Reply::json(401, {{"error", "unauthorized"}});
    // Without a provider, events are all filed under this one user.
    std::string user = "dev-user";
    if (state->options.auth) {
      auto subject = state->options.auth->subject_of(*bearer);
      if (!subject) return Reply::json(401, {{"error", "unauthorized"}});
      user = *subject;
    }
    const auto op = request.json();
    if (!well_formed(op)) return Reply::json(400, {{"error", "bad_op"}});
    {
      // The lock ends with this block, so a woken waiter can take the mutex at once.
      std::lock_guard lock(state->mutex);
      state->learned.push_back({user, op});
    }
    state->changed.notify_all();
    return Reply::json(200, {{"ok", true}});
  });
  return std::make_shared<ContactsRoutes>(state);
}

std::vector<ContactsRoutes::LearningEvent> ContactsRoutes::learned() const {
  std::lock_guard lock(state_->mutex);
  return state_->learned;
}

bool ContactsRoutes::wait_for_learned(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so earlier events count: with n = 2 and two already
  // stored, this returns true immediately.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->learned.size() >= n; });
}

void install_contacts_routes(RouteWorld& world) { ContactsRoutes::install(*world.service, {.auth = world.auth}); }

}  // namespace tallowmere::test
