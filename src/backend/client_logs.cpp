/*
 * Moves queued log events to the contacts service in small batches. The loop runs one pass a
 * second; a pass checks the schedule, copies the front of the queue, posts it, then either removes
 * what was sent or sets a backoff. The queue and the schedule live in the shared ClientLogState
 * and are touched here only under its lock, which is released during network calls so that they do
 * not block other users of the state.
 */
#include "backend/client_logs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <limits>

#include "backend/auth.h"
#include "util/background.h"
#include "util/fs.h"
#include "util/uuid.h"

namespace tallowmere::backend {

namespace {

using client_logs::ClientLogEvent;
using client_logs::ClientLogState;

constexpr std::array<std::string_view, 3> k_anonymous_areas = {"auth", "onboarding", "keychain"};
// An upload is due this long after the last push, or k_steady_seconds after the last upload,
// whichever comes first. With a push at 100 and an upload at 90, it is due at 105; if pushes keep
// moving the first limit, it is due at 150.
constexpr std::uint64_t k_quiet_seconds = 5;
constexpr std::uint64_t k_steady_seconds = 60;
constexpr std::uint64_t k_first_backoff_s = 30;
constexpr std::uint64_t k_max_backoff_s = 600;

bool anonymous_area(std::string_view area) {
  return std::find(k_anonymous_areas.begin(), k_anonymous_areas.end(), area) != k_anonymous_areas.end();
}

json::Json upload_body(const ClientLogState& state, const ClientLogUploadInfo& info,
                       std::span<const ClientLogEvent> events) {
  json::Json body = json::Json::object();
  body["app_version"] = info.app_version;
  json::Json list = json::Json::array();
  for (const auto& event : events) list.push_back(client_log_event_json(event));
  body["events"] = std::move(list);
  body["os_version"] = info.os_version;
  body["platform"] = "pc";
  body["session_id"] = client_logs::truncate_chars(state.session_id, 64);
  return body;
}

bool post(BackendClient& client, std::string url, std::optional<std::string_view> bearer, const json::Json& body) {
  // Sent once: the uploader's own schedule is the retry.
  auto sent = send_attempts(client, 1, [&] {
    HttpRequest request = json_body(http_request(Method::Post, url), body);
    if (bearer) request = bearer_auth(std::move(request), *bearer);
    return request;
  });
  return sent.has_value();
}

void record_success(ClientLogState& state, std::span<const ClientLogEvent> sent, bool anonymous) {
  {
    std::lock_guard guard(state.lock);
    if (!anonymous) {
      // A signed-in batch was copied from the front, so the same number is removed there; the
      // minimum covers a queue that has become shorter since.
      const std::size_t n = std::min(state.queue.size(), sent.size());
      state.queue.erase(state.queue.begin(), state.queue.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      // Anonymous events were picked from between others, so each is found by value. One match is
      // erased per sent event, so an equal duplicate that was not sent stays queued.
      for (const auto& event : sent) {
        auto it = std::find(state.queue.begin(), state.queue.end(), event);
        if (it != state.queue.end()) state.queue.erase(it);
      }
    }
    state.last_upload_s = state.now_s();
    state.last_push_s.reset();
    state.failures = 0;
    state.backoff_until_s = 0;
    state.retry_now = false;
  }
  // Follows the removal, so the persisted queue no longer holds the sent events and a restart does
  // not send them again.
  client_logs::persist_client_log_queue(state);
}

}  // namespace

json::Json client_log_event_json(const ClientLogEvent& event) {
  json::Json object = json::Json::object();
  object["area"] = event.area;
  // An absent context leaves the key out, while an empty one is sent as an empty object.
  if (event.context) {
    json::Json context = json::Json::object();
    for (const auto& [key, value] : *event.context) context[key] = value;
    object["context"] = std::move(context);
  }
  object["event"] = event.event;
  object["ts"] = event.ts;
  return object;
}

std::vector<ClientLogEvent> anon_log_area_filter(std::span<const ClientLogEvent> events) {
  std::vector<ClientLogEvent> out;
  for (const auto& event : events) {
    if (out.size() >= k_anonymous_batch) break;
    if (anonymous_area(event.area)) out.push_back(event);
  }
  return out;
}

std::string read_or_create_install_id(const std::filesystem::path& dir) {
  const auto path = dir / k_install_id_file;
  if (auto bytes = fs::read_file(path)) {
    // The file holds a JSON string, quotes included; other content counts as missing and is
    // replaced by a new id.
    if (auto value = json::parse_strict(*bytes); value && value->is_string() && !value->get<std::string>().empty()) {
      return value->get<std::string>();
    }
  }
  std::string id = uuid_v4();
  client_logs::write_client_log_file(path, json::dump(json::Json(id)));
  return id;
}

// Takes the lock itself, so a caller must not hold it. Successive failures wait 30, 60, 120, 240
// and 480 s, then 600 s from the sixth on.
void client_log_backoff(ClientLogState& state) {
  std::lock_guard guard(state.lock);
  if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
  // The counter was just raised, so the subtraction cannot go below zero. The cap of 10 keeps the
  // shift within 64 bits however many failures there were.
  const std::uint32_t shift = std::min<std::uint32_t>(state.failures - 1, 10);
  const std::uint64_t wait = std::min(k_first_backoff_s << shift, k_max_backoff_s);
  state.backoff_until_s = state.now_s() + wait;
  state.last_push_s.reset();
  // Makes the next pass after the wait due at once, without a new push or the steady interval.
  state.retry_now = true;
}

UploadPass client_log_upload_pass(ClientLogState& state, BackendClient* client, const ClientLogUploadInfo& info) {
  {
    std::lock_guard guard(state.lock);
    const std::uint64_t now = state.now_s();
    if (state.queue.empty() || now < state.backoff_until_s) return UploadPass::Idle;
    const bool due = state.retry_now || (state.last_push_s && now >= *state.last_push_s + k_quiet_seconds) ||
                     now >= state.last_upload_s + k_steady_seconds;
    if (!due) return UploadPass::Idle;
  }
  if (!client) return UploadPass::Idle;

  std::vector<ClientLogEvent> snapshot;
  {
    std::lock_guard guard(state.lock);
    const std::size_t n = std::min(state.queue.size(), k_signed_in_batch);
    snapshot.assign(state.queue.begin(), state.queue.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The lock was released after the check above, so the queue may have been emptied in between.
  if (snapshot.empty()) return UploadPass::Idle;

  auto url = join_service_url(client->config.contacts_api_base, "/v1/client-logs");
  if (!url) {
    client_log_backoff(state);
    return UploadPass::Failed;
  }
  (void)ensure_fresh_tokens(*client);
  // Only a missing token leads to the anonymous route; a failed signed-in upload backs off and
  // keeps its events.
  if (auto token = read_secret(*client->store, StoredTokens::access_token)) {
    if (!post(*client, *url, *token, upload_body(state, info, snapshot))) {
      client_log_backoff(state);
      return UploadPass::Failed;
    }
    record_success(state, snapshot, false);
    return UploadPass::Sent;
  }

  const std::vector<ClientLogEvent> selected = anon_log_area_filter(snapshot);
  // Queue and schedule stay as they are, so the events can still go out after a sign-in.
  if (selected.empty()) return UploadPass::NoAnonymous;
  json::Json body = upload_body(state, info, selected);
  body["install_id"] = read_or_create_install_id(state.dir);
  auto anon_url = join_service_url(client->config.contacts_api_base, "/v1/client-logs/anon");
  if (!anon_url || !post(*client, *anon_url, std::nullopt, body)) {
    client_log_backoff(state);
    return UploadPass::Failed;
  }
  record_success(state, selected, true);
  return UploadPass::SentAnonymous;
}

void client_log_upload_loop(std::shared_ptr<ClientLogState> state,
                            std::function<std::shared_ptr<BackendClient>()> client, ClientLogUploadInfo info,
                            std::shared_ptr<std::atomic<bool>> stop) {
  // It runs for the life of the process: the program's end stops it too.
  auto stopped = [&] { return (stop && stop->load()) || util::process_ending(); };
  while (!stopped()) {
    state->clock->sleep_for(std::chrono::seconds(1));
    // Checked again after the pause, so a stop set during it does not start another pass.
    if (stopped()) break;
    std::shared_ptr<BackendClient> current = client ? client() : nullptr;
    (void)client_log_upload_pass(*state, current.get(), info);
  }
}

}  // namespace tallowmere::backend
