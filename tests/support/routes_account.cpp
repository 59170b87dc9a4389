/*
 * Plays the account side of the service: each request's bearer is turned into a user name, which
 * picks that user's instance and settings. The route handlers and the AccountRoutes handle share
 * one State, guarded by its mutex, so a test can change or read what the routes serve. Instances
 * have no timer; their status moves on only when a request or put_to_sleep() touches them.
 */
#include "support/routes_account.h"

#include <map>
#include <mutex>


#include "support/routes_auth.h"

namespace tallowmere::test {

class AccountRoutes::State {
 public:
  // An empty status means that the user has no instance yet, which "/instance/me" reports as 404.
  struct Instance {
    std::string status;
    int fetches_since_provision = -1;  // -1: not provisioning
    std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
  };

  Options options;
  const FakeService* service = nullptr;  // owns the routes, so outlives them
  mutable std::mutex mutex;
  std::map<std::string, Instance> instances;
  std::map<std::string, nlohmann::json> settings;
  std::vector<nlohmann::json> feedback;

  // The user of the request's bearer, or nothing (the reply is then 401).
  std::optional<std::string> user_of(const RecordedRequest& request) const {
    auto bearer = request.bearer();
    if (!bearer) return std::nullopt;
    // Without a provider all bearers map to this one user, and so share one instance and one
    // settings document.
    if (!options.auth) return std::string("dev-user");
    return options.auth->subject_of(*bearer);
  }

  nlohmann::json instance_json(const std::string& user, const Instance& instance) const {
    // Ids are built from the first eight characters of the user, so "dev-user" gives
    // "cus_dev-user" and "i-dev-user".
    nlohmann::json out = {{"status", instance.status}, {"customerId", "cus_" + user.substr(0, 8)},
                          {"instanceId", nullptr},    {"connectionHost", nullptr}, {"lastError", nullptr}};
    if (instance.status != "created") out["instanceId"] = "i-" + user.substr(0, 8);
    // A waking instance already names its host, though it does not count as running yet.
    if (instance.status == "running" || instance.status == "waking") {
      out["connectionHost"] = options.connection_host.empty() ? service->host_and_port() : options.connection_host;
    }
    return out;
  }

  // The instance of a user, falling asleep first when it has been idle too
  // long; each request counts as activity.
  Instance& instance_of(const std::string& user) {
    // Creates the instance on first sight and leaves a known one as it is. The caller must hold
    // the mutex, also while it uses the returned reference.
    auto& instance = instances.try_emplace(user, Instance{options.initial_status}).first->second;
    const auto now = std::chrono::steady_clock::now();
    // Compared before last_active is renewed below, or the idle time would always be about zero.
    // With a limit of ten minutes, a request after eleven finds the instance asleep.
    if (options.asleep_after && instance.status == "running" && now - instance.last_active > *options.asleep_after) {
      instance.status = "asleep";
    }
    instance.last_active = now;
    return instance;
  }
};

namespace {

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

}  // namespace

// The handlers hold the state through shared pointers, so they keep working when the caller drops
// the returned handle.
std::shared_ptr<AccountRoutes> AccountRoutes::install(FakeService& svc, Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->service = &svc;

  svc.on("GET", "/instance/me", [state](const RecordedRequest& request) {
    auto user = state->user_of(request);
    if (!user) return unauthorized();
    std::lock_guard lock(state->mutex);
    auto& instance = state->instance_of(*user);
    // A user who never provisioned has no instance yet.
    if (instance.status.empty()) return Reply::json(404, {{"error", "no instance"}});
    // With fetches_to_run at 2, a provision sets the count to 0, the first fetch makes it 1 and
    // still reports "provisioning", and the second makes it 2 and reports "running". Setting it
    // back to -1 stops the counting.
    if (instance.fetches_since_provision >= 0 &&
        ++instance.fetches_since_provision >= state->options.fetches_to_run) {
      instance.status = "running";
      instance.fetches_since_provision = -1;
    }
    const bool wake = request.query_param("wake") == "1";
    if (wake && (instance.status == "asleep" || instance.status == "deep_asleep")) {
      // The reply is built from a temporary "waking" instance while the stored one goes straight
      // to "running", so the client sees "waking" once and "running" on its next fetch.
      const nlohmann::json reply = state->instance_json(*user, {"waking"});
      instance.status = "running";
      return Reply::json(200, reply);
    }
    return Reply::json(200, state->instance_json(*user, instance));
  });

  svc.on("POST", "/provision", [state](const RecordedRequest& request) {
    auto user = state->user_of(request);
    if (!user) return unauthorized();
    std::lock_guard lock(state->mutex);
    auto& instance = state->instance_of(*user);
    // Only these states start a provision. In any other the request changes nothing but the
    // activity time and reports the current status, so a repeated POST does not restart the count.
    if (instance.status.empty() || instance.status == "created" || instance.status == "failed" ||
        instance.status == "deleted") {
      instance.status = "provisioning";
      instance.fetches_since_provision = 0;
    }
    return Reply::json(202, {{"jobId", "job-" + user->substr(0, 8)}, {"message", nullptr},
                             {"status", instance.status}});
  });

  if (state->options.development) {
    svc.on("POST", "/dev/instance/sleep", [state](const RecordedRequest&) {
      // A short-lived handle on the same state is enough to reach put_to_sleep(), which takes the
      // lock itself; holding it here would deadlock.
      return Reply::json(200, {{"asleep", AccountRoutes(state).put_to_sleep()}});
    });
  }

  svc.on("GET", "/v1/user/settings", [state](const RecordedRequest& request) {
    auto user = state->user_of(request);
    if (!user) return unauthorized();
    std::lock_guard lock(state->mutex);
    auto it = state->settings.find(*user);
    // A user has no document until the first POST creates one.
    if (it == state->settings.end()) return Reply::json(404, {{"error", "not_found"}});
    return Reply::json(200, it->second);
  });

  svc.on("POST", "/v1/user/settings", [state](const RecordedRequest& request) {
    auto user = state->user_of(request);
    if (!user) return unauthorized();
    nlohmann::json patch = request.json();
    if (!patch.is_object()) return Reply::json(400, {{"error", "expected an object"}});
    std::lock_guard lock(state->mutex);
    auto& doc = state->settings[*user];
    // A new map entry starts as JSON null and has to become an object before keys are set.
    if (!doc.is_object()) doc = nlohmann::json::object();
    // Stored as the service writes it: snake_case keys.
    for (const auto& [key, value] : patch.items()) {
      std::string snake;
      for (char c : key) {
        // Each capital becomes an underscore and its small letter: "fontSize" is stored as
        // "font_size", and "URL" would be "_u_r_l". Only top-level keys are changed; nested values
        // are stored as sent and replace the old value whole.
        if (c >= 'A' && c <= 'Z') {
          snake += '_';
          snake += static_cast<char>(c - 'A' + 'a');
        } else {
          snake += c;
        }
      }
      doc[snake] = value;
    }
    return Reply::empty(204);
  });

  svc.on("POST", "/v1/feedback", [state](const RecordedRequest& request) {
    auto user = state->user_of(request);
    if (!user) return unauthorized();
    nlohmann::json body = request.json();
    for (auto key : {"kind", "title", "message", "app_version", "os_version"}) {
      // The object check comes first, because a body of another type cannot be indexed by key.
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
        return Reply::json(422, {{"error", std::string("missing ") + key}});
      }
    }
    std::lock_guard lock(state->mutex);
    state->feedback.push_back(std::move(body));
    // Numbered by the size after the append, so the first report is "fb-1".
    return Reply::json(201, {{"id", "fb-" + std::to_string(state->feedback.size())}});
  });

  return std::make_shared<AccountRoutes>(state);
}

std::size_t AccountRoutes::put_to_sleep() {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (auto& [user, instance] : state_->instances) {
    // Instances that are still provisioning, or already asleep, are left alone and not counted.
    if (instance.status != "running") continue;
    instance.status = "asleep";
    ++count;
  }
  return count;
}

std::optional<bool> AccountRoutes::assistant_running(const RecordedRequest& request) {
  auto user = state_->user_of(request);
  if (!user) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  // Going through instance_of() means that asking can itself put an idle instance to sleep, or
  // create one for a new user.
  return state_->instance_of(*user).status == "running";
}

std::vector<nlohmann::json> AccountRoutes::feedback() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the caller can read it while requests go on arriving.
  return state_->feedback;
}

void install_account_routes(RouteWorld& world) {
  // Null when no auth family was installed, in which case any bearer is accepted.
  AccountRoutes::Options options{.auth = world.auth};
  if (world.development) {
    options.asleep_after = std::chrono::minutes{10};
    // A new user has no instance until they set one up, which is ready at
    // once: nobody waits on the development service.
    options.initial_status = "";
    options.fetches_to_run = 1;
    options.development = true;
  }
  world.account = AccountRoutes::install(*world.service, std::move(options));
}

}  // namespace tallowmere::test
