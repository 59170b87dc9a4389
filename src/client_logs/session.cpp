/*
 * Carries the client log across runs through small files in one folder. init_client_logs turns
 * what the last run left behind into events and then marks the new run as unclean; on_exit_event
 * rewrites that marker as clean, so a run that ends without reaching it is recorded by the next
 * start. A missing or malformed file counts as empty and does not stop the start. In between,
 * client_log_layer feeds error messages to push_client_log, which takes effect once the caller has
 * put the returned state in the slot.
 */
#include "client_logs/session.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::client_logs {

namespace {

namespace stdfs = std::filesystem;

// The UTF-8 test matters because the name goes into event texts and into the JSON list of seen
// reports.
bool is_crash_report_name(std::string_view name) {
  return name.starts_with("crash-") && name.ends_with(".txt") && is_valid_utf8(name);
}

// Crash report names in ascending order; empty when the folder cannot be
// listed.
std::optional<std::vector<std::string>> list_crash_reports(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (is_crash_report_name(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified. The stamp in the name makes ascending order oldest first,
  // which the pruning in init_client_logs depends on.
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> read_crashes_seen(const stdfs::path& path) {
  std::set<std::string> seen;
  auto bytes = fs::read_file(path);
  if (!bytes) return seen;
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_array()) return seen;
  for (const auto& name : *value) {
    // One wrong element discards the whole list, so the reports still in the folder are recorded
    // again as new.
    if (!name.is_string()) return {};
    seen.insert(name.get<std::string>());
  }
  return seen;
}

// A report that cannot be read still yields a text, so it becomes an event and is marked as seen
// rather than tried at each start.
std::string read_crash_text(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return "(unreadable)";
  return std::move(*bytes);
}

std::deque<ClientLogEvent> load_queue(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return {};
  auto queue = parse_client_log_queue(*bytes);
  return queue ? std::move(*queue) : std::deque<ClientLogEvent>{};
}

}  // namespace

stdfs::path default_client_log_dir() {
  if (stdfs::path app = fs::app_dir(); !app.empty()) return app;
  if (auto temp = fs::private_temp_dir()) return *temp / "com.tallowmere";
  return {};
}

void write_session_marker(const stdfs::path& path, const SessionMarker& marker) {
  json::OrderedJson object = json::OrderedJson::object();
  object["session_id"] = marker.session_id;
  object["clean_exit"] = marker.clean_exit;
  write_client_log_file(path, json::dump(object));
}

// Both keys must be present with the right type. No value means that init_client_logs records no
// abnormal exit, as on a first run.
std::optional<SessionMarker> read_session_marker(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("session_id");
  auto clean = value->find("clean_exit");
  if (id == value->end() || !id->is_string() || clean == value->end() || !clean->is_boolean()) return std::nullopt;
  return SessionMarker{id->get<std::string>(), clean->get<bool>()};
}

std::shared_ptr<ClientLogState> init_client_logs(const stdfs::path& dir, std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock();
  (void)fs::ensure_dir(dir);
  const std::string session_id = uuid_v4();
  std::deque<ClientLogEvent> queue = load_queue(dir / k_queue_file);
  // Gives the time of discovery, not of the crash; the crash time survives in the report's name,
  // which labels the pieces. It refers to clock, so it must not be called after clock is moved
  // into the state below.
  const auto stamp = [&] { return format_client_log_ts(clock->now()); };

  if (auto previous = read_session_marker(dir / k_session_file); previous && !previous->clean_exit) {
    client_log_queue_push(queue, build_client_log_event(stamp(), "lifecycle", "previous_session_abnormal_exit",
                                                        Context{{"prev_session_id", previous->session_id}}));
  }

  const stdfs::path logs = dir / k_logs_folder;
  if (auto names = list_crash_reports(logs)) {
    std::set<std::string> seen = read_crashes_seen(dir / k_crashes_seen_file);
    bool found_new = false;
    for (const auto& name : *names) {
      // insert both tests and records the name: second is false when it was already there.
      if (!seen.insert(name).second) continue;
      found_new = true;
      for (const auto& piece : chunk_log_message(name, read_crash_text(logs / name))) {
        client_log_queue_push(queue, build_client_log_event(stamp(), "crash", piece, std::nullopt));
      }
    }
    if (found_new) {
      json::Json array = json::Json::array();
      for (const auto& name : seen) array.push_back(name);
      write_client_log_file(dir / k_crashes_seen_file, json::dump(array));
      // Lists the folder again and removes from the front. With 23 reports and a limit of 20, i
      // takes 0, 1 and 2, the three oldest. Adding to i instead of subtracting from size() avoids
      // unsigned wrap-around. A failed removal is ignored.
      if (auto again = list_crash_reports(logs); again && again->size() > k_kept_crash_reports) {
        std::error_code ec;
        for (std::size_t i = 0; i + k_kept_crash_reports < again->size(); ++i) stdfs::remove(logs / (*again)[i], ec);
      }
    }
  }

  // Must follow the read of the previous marker above, because it replaces the same file.
  write_session_marker(dir / k_session_file, SessionMarker{session_id, false});
  auto state = std::make_shared<ClientLogState>(session_id, dir, std::move(clock), std::move(queue));
  // Puts the events just added on disk at once, so they do not depend on an orderly exit.
  persist_client_log_queue(*state);
  return state;
}

void on_exit_event() {
  auto state = client_log_state();
  if (!state) return;
  write_session_marker(state->dir / k_session_file, SessionMarker{state->session_id, true});
  persist_client_log_queue(*state);
}

void client_log_layer(log::Level level, std::string_view target, std::string_view message,
                      std::span<const log::Field>) {
  if (level != log::Level::Error) return;
  // An error logged by the client-log code itself would otherwise go back into the queue it is
  // about. The last test matches a part of the target, the first two the whole of it.
  if (target == "hang" || target == "fe" || target.find("client_logs") != std::string_view::npos) return;
  if (trim_white_space(message).empty()) return;
  push_client_log("tracing", message, Context{{"target", std::string(target)}});
}

void install_client_log_layer() { log::set_hook(&client_log_layer); }

}  // namespace tallowmere::client_logs
