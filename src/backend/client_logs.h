// The client-log uploader: a background task that wakes once a second and
// sends the oldest queued events in one request, as the signed-in user or,
// without an access token, anonymously with only the sign-in related areas.
// A failure backs off from 30 s, doubling, up to 600 s. It logs nothing.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "client_logs/client_logs.h"
#include "util/json.h"

namespace tallowmere::backend {

inline constexpr std::size_t k_signed_in_batch = 50;
inline constexpr std::size_t k_anonymous_batch = 20;
inline constexpr std::string_view k_install_id_file = "client-logs-install-id.json";

// The version texts every upload carries.
struct ClientLogUploadInfo {
  std::string app_version;
  std::string os_version;
};

enum class UploadPass {
  Idle,         // nothing due (empty queue, backing off, or not yet time)
  NoAnonymous,  // signed out and nothing of an anonymous area queued
  Sent,         // signed-in upload succeeded
  SentAnonymous,
  Failed,  // backing off
};

// One pass of the loop, without its pause. `client` may be null (no service
// client yet): the pass then ends without changes.
UploadPass client_log_upload_pass(client_logs::ClientLogState& state, BackendClient* client,
                                  const ClientLogUploadInfo& info);

// Records one failed upload: failures + 1 (saturating), no upload before
// now + min(30 s << min(failures - 1, 10), 600 s), retry then.
void client_log_backoff(client_logs::ClientLogState& state);

// The first (at most 20) events of the areas "auth", "onboarding" and
// "keychain", from the front.
std::vector<client_logs::ClientLogEvent> anon_log_area_filter(std::span<const client_logs::ClientLogEvent> events);

// The install id of "client-logs-install-id.json" in `dir`, made and written
// when missing, unreadable or empty.
std::string read_or_create_install_id(const std::filesystem::path& dir);

// An event as it travels in an upload body (keys in byte order).
json::Json client_log_event_json(const client_logs::ClientLogEvent& event);

// The task: pauses one second on the state's clock, runs a pass, forever
// (until `stop` is set). `client` is asked for the service client at every
// pass that has something due.
void client_log_upload_loop(std::shared_ptr<client_logs::ClientLogState> state,
                            std::function<std::shared_ptr<BackendClient>()> client, ClientLogUploadInfo info,
                            std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace tallowmere::backend
