/*
 * Keeps skills, scheduled jobs, connections and memory bodies as raw JSON and serves the routes
 * that change them. The bearer check comes first, then a check of the body where one is read, and
 * the stored lists are touched only under mutex_. Tests prepare state with the add_ and set_
 * methods and inspect it through getters that return copies, so a result does not follow later
 * requests. Records are matched by their own key: "id" for skills, "job_id" for jobs and
 * "connection_id" for connections.
 */
#include "support/routes_cards.h"

#include <algorithm>
#include <memory>

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
Reply bad_request(std::string what) { return Reply::json(400, {{"error", std::move(what)}}); }

// contains has to come first, because operator[] on a const json must not be given a missing key.
bool has_string(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

}  // namespace

void FakeCardServices::install(const std::shared_ptr<FakeCardServices>& services, FakeService& service) {
  // Turns a member function into a route handler. The handlers copy the shared_ptr, so the fake
  // stays alive even when the caller keeps no reference. Without a bearer the member function is
  // not called, so a refused request changes no state.
  auto guarded = [services](Reply (FakeCardServices::*route)(const RecordedRequest&)) {
    return [services, route](const RecordedRequest& r) {
      return r.bearer() ? ((*services).*route)(r) : unauthorized();
    };
  };
  service.on("POST", "/chat/skills", guarded(&FakeCardServices::create_skill));
  service.on("PATCH", "/chat/skills/{id}", guarded(&FakeCardServices::update_skill));
  service.on("GET", "/chat/skills", guarded(&FakeCardServices::list_skills));
  service.on("DELETE", "/chat/skills/{id}", guarded(&FakeCardServices::delete_skill));
  // This does not compete with "/chat/skills/{id}", which is registered for PATCH and DELETE only.
  service.on("POST", "/chat/skills/distill", guarded(&FakeCardServices::distill));
  service.on("POST", "/v1/internal/seed-defaults", guarded(&FakeCardServices::seed_defaults));
  service.on("POST", "/v1/tools/remember", guarded(&FakeCardServices::remember));
  service.on("POST", "/v1/internal/cron-job", guarded(&FakeCardServices::cron_job));
  service.on("POST", "/v1/integrations/write", guarded(&FakeCardServices::integration_write));
  service.on("POST", "/v1/integrations/connect", guarded(&FakeCardServices::connect));
}

// The limit is compared only when a skill is created, so lowering it removes nothing that is
// already stored.
void FakeCardServices::set_skill_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  skill_limit_ = limit;
}

std::vector<json> FakeCardServices::skills() const {
  std::lock_guard lock(mutex_);
  return skills_;
}

std::vector<json> FakeCardServices::cron_jobs() const {
  std::lock_guard lock(mutex_);
  return cron_jobs_;
}

std::vector<json> FakeCardServices::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

Reply FakeCardServices::create_skill(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "id") || !has_string(body, "name")) return bad_request("skill needs an id");
  std::lock_guard lock(mutex_);
  // The lookup comes before the limit check so that an existing skill can be sent again when the
  // list is full. With a limit of 2 and skills a and b stored, a again gives 200 while c gives
  // 409.
  auto same = std::find_if(skills_.begin(), skills_.end(), [&](const json& s) { return s["id"] == body["id"]; });
  if (same != skills_.end()) {
    *same = body;  // the same id again is the same skill
    return Reply::json(200, body);
  }
  if (skills_.size() >= skill_limit_) return Reply::json(409, {{"error", "skill_limit"}});
  skills_.push_back(body);
  return Reply::json(201, body);
}

Reply FakeCardServices::update_skill(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object()) return bad_request("expected an object");
  const std::string id = r.path_param("id").value_or("");
  std::lock_guard lock(mutex_);
  auto it = std::find_if(skills_.begin(), skills_.end(), [&](const json& s) { return s["id"] == id; });
  if (it == skills_.end()) return Reply::json(404, {{"error", "no such skill"}});
  // Merges the top-level keys: those in the body replace the stored ones, the others stay. A
  // nested object is replaced whole, and a null is stored as null rather than removing the key.
  it->update(body);
  return Reply::json(200, *it);
}

// Dispatches on "action". "list" and "create" come first because they need no existing job;
// everything after them shares one lookup by "job_id". An unknown action is therefore reported
// only when the body names a job that exists, otherwise the missing or unknown id is answered
// first.
Reply FakeCardServices::cron_job(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "action")) return bad_request("expected an action");
  std::lock_guard lock(mutex_);
  const json action = body["action"];
  if (action == "list") {
    // Created jobs carry what the service adds to each job.
    json jobs = json::array();
    // The loop variable is a copy, so the added fields appear in the reply but not in the stored
    // job. A job "job-3" without a session is listed with "cron-session-job-3".
    for (json job : cron_jobs_) {
      if (!job.contains("session_id")) job["session_id"] = "cron-session-" + job.value("job_id", std::string());
      if (!job.contains("created_at")) job["created_at"] = "2026-12-01T00:00:00Z";
      jobs.push_back(std::move(job));
    }
    return Reply::json(200, {{"jobs", jobs}});
  }
  if (action == "create") {
    json job = body;
    job.erase("action");
    // Overwrites any job_id the caller sent. The counter is shared with seed_defaults, so the two
    // never hand out the same number: the first job of either kind is "job-1", the next "job-2".
    job["job_id"] = "job-" + std::to_string(next_job_++);
    cron_jobs_.push_back(job);
    return Reply::json(200, {{"job_id", job["job_id"]}});
  }
  if (!has_string(body, "job_id")) return bad_request("expected a job_id");
  auto it = std::find_if(cron_jobs_.begin(), cron_jobs_.end(),
                         [&](const json& j) { return j["job_id"] == body["job_id"]; });
  if (it == cron_jobs_.end()) return Reply::json(404, {{"error", "no such job"}});
  if (action == "update") {
    json changes = body;
    // Without this the action would be merged into the stored job. The job_id can stay, as it
    // equals the one just matched.
    changes.erase("action");
    it->update(changes);
    return Reply::json(200, {{"ok", true}});
  }
  if (action == "delete") {
    cron_jobs_.erase(it);
    return Reply::empty(204);
  }
  // Only the time zone and the "customized" mark are reset; name, schedule and prompt keep their
  // values. Without a time zone in the body the job goes to UTC.
  if (action == "reset") {
    (*it)["timezone"] = body.value("timezone", "UTC");
    (*it)["customized"] = false;
    return Reply::json(200, {{"ok", true}});
  }
  // Nothing is run. The job stays "running" until an update writes another last_status.
  if (action == "run_now") {
    (*it)["last_status"] = "running";
    return Reply::json(200, {{"ok", true}});
  }
  return bad_request("unknown action");
}

// The job must carry a "job_id", because the lookup in cron_job reads that key from each stored
// job. A missing session_id or created_at is filled in when the jobs are listed.
void FakeCardServices::add_cron_job(json job) {
  std::lock_guard lock(mutex_);
  cron_jobs_.push_back(std::move(job));
}

Reply FakeCardServices::list_skills(const RecordedRequest&) {
  std::lock_guard lock(mutex_);
  return Reply::json(200, {{"skills", skills_}});
}

Reply FakeCardServices::delete_skill(const RecordedRequest& r) {
  const std::string id = r.path_param("id").value_or("");
  std::lock_guard lock(mutex_);
  auto it = std::find_if(skills_.begin(), skills_.end(), [&](const json& s) { return s["id"] == id; });
  if (it == skills_.end()) return Reply::json(404, {{"error", "no such skill"}});
  skills_.erase(it);
  return Reply::empty(204);
}

// Builds the suggestion from the request alone, so it needs no lock and stores no skill.
Reply FakeCardServices::distill(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "session_id")) return bad_request("expected a session_id");
  return Reply::json(200, {{"suggested_name", "From " + body["session_id"].get<std::string>()},
                           {"suggested_description", "What the conversation taught"},
                           {"suggested_instructions", "Do it the same way"},
                           {"suggested_triggers", {"same again"}}});
}

Reply FakeCardServices::seed_defaults(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "timezone")) return bad_request("expected a timezone");
  std::lock_guard lock(mutex_);
  // The null default lets jobs without a run_kind pass through the comparison as no match.
  const bool have = std::any_of(cron_jobs_.begin(), cron_jobs_.end(),
                                [](const json& j) { return j.value("run_kind", json()) == "catchup"; });
  // Seeding again adds nothing while a catch-up job exists, and the reply's cron_created uses the
  // same condition, so it is true just for the call that added the job. The new job starts
  // disabled.
  if (!have && seed_creates_catchup_) {
    cron_jobs_.push_back({{"job_id", "job-" + std::to_string(next_job_++)}, {"name", "Daily Catchup"},
                          {"cron_expr", "0 8 * * *"}, {"timezone", body["timezone"]}, {"prompt", "Catch me up"},
                          {"enabled", false}, {"run_kind", "catchup"}});
  }
  return Reply::json(200, {{"cron_created", !have && seed_creates_catchup_}, {"session_created", false}});
}

// Any string is accepted as the action. Bodies are appended unchanged, repeats included, so
// memories() shows exactly what arrived and in which order.
Reply FakeCardServices::remember(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "action")) return bad_request("expected an action");
  std::lock_guard lock(mutex_);
  memories_.push_back(body);
  return Reply::json(200, {{"ok", true}});
}

void FakeCardServices::set_seed_creates_catchup(bool creates) {
  std::lock_guard lock(mutex_);
  seed_creates_catchup_ = creates;
}

std::vector<json> FakeCardServices::memories() const {
  std::lock_guard lock(mutex_);
  return memories_;
}

// Skips both the limit and the duplicate check of create_skill. The skill needs an "id", since the
// lookups read that key from each stored skill.
void FakeCardServices::add_skill(json skill) {
  std::lock_guard lock(mutex_);
  skills_.push_back(std::move(skill));
}

// Stores nothing; the echo lets a test compare what was sent with what came through.
Reply FakeCardServices::integration_write(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "connection")) return bad_request("expected a connection");
  return Reply::json(200, {{"ok", true}, {"echo", body}});
}

Reply FakeCardServices::connect(const RecordedRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !has_string(body, "connection_id")) return bad_request("expected a connection_id");
  std::lock_guard lock(mutex_);
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const json& c) { return c["connection_id"] == body["connection_id"]; });
  // Connecting again under the same id replaces the whole record in place, unlike the merge in
  // update_skill.
  if (it == connections_.end()) connections_.push_back(body);
  else *it = body;
  return Reply::empty(204);
}

void install_card_routes(RouteWorld& world) {
  // The routes become the only owners of this fake. A test that wants to set it up or inspect it
  // has to create its own and call FakeCardServices::install.
  FakeCardServices::install(std::make_shared<FakeCardServices>(), *world.service);
}

}  // namespace tallowmere::test
