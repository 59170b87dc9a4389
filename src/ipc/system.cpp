/*
 * Answers commands about the machine and the program: permission states, links and settings pages,
 * product and version texts, and the storing of hang reports. Each command reads its arguments
 * from the Call and returns a JSON value, a null reply or a rejection with a text. Links and
 * settings pages both end in shell_open, while the permission commands read the microphone backend
 * held in call.state. Hang reports go to the logs folder under the application data folder, which
 * is pruned after a successful write.
 */
#include "ipc/system.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "backend/text.h"
#include "build_endpoints.h"
#include "client_logs/client_logs.h"
#include "platform/launcher.h"
#include "util/fs.h"
#include "util/log.h"

namespace tallowmere::ipc::system {

namespace {

namespace stdfs = std::filesystem;

// Unicode white space, as the UI's texts may carry it.
std::string_view trim(std::string_view text) { return backend::trim_white_space(text); }

// Takes states already read, so a caller can pass the outcome of a request in place of a fresh
// reading.
OrderedJson snapshot(platform::PermissionState microphone, platform::PermissionState notifications,
                     platform::PermissionState input_monitoring) {
  OrderedJson out = OrderedJson::object();
  out["microphone"] = platform::to_string(microphone);
  out["notifications"] = platform::to_string(notifications);
  out["inputMonitoring"] = platform::to_string(input_monitoring);
  return out;
}

// Opens a link or settings page with the desktop's launcher, with the texts
// the UI knows.
Reply shell_open(std::string_view target) {
  // Trimming only decides whether the target is blank; the launcher gets the text as it came,
  // outer spaces included.
  if (trim(target).empty()) return reject("empty url");
  auto opened = platform::launcher()->open(target);
  if (!opened) return reject(fmt::format("ShellExecuteW failed ({}) for {}", opened.error().code, target));
  return null_reply();
}

// The stamp becomes part of a file name, so only digits, '-' and 'T' pass and no slash or dot can
// lead the path out of the logs folder. "12T34-56" passes; a ':' or a thirty-third character
// fails.
bool valid_stamp(std::string_view stamp) {
  if (stamp.empty() || stamp.size() > 32) return false;
  return std::all_of(stamp.begin(), stamp.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == 'T'; });
}

// Counted in bytes and inclusive: a body of 65,536 bytes is accepted, one of 65,537 is rejected.
constexpr std::size_t k_max_hang_body = 65'536;
constexpr std::size_t k_kept_hang_reports = 20;

// Keeps the 20 newest hang reports; their stamps make name order
// chronological. Every failure here is ignored.
void prune_hang_reports(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // A read error ends the scan, but the names already seen are still pruned: a file with 20
    // newer ones among them is outside the newest 20 in any case.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.starts_with("hang-") && name.ends_with(".txt")) names.push_back(std::move(name));
  }
  if (names.size() <= k_kept_hang_reports) return;
  std::sort(names.begin(), names.end());
  // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping.
  // With 23 names, i takes 0, 1 and 2, which removes the three oldest.
  for (std::size_t i = 0; i + k_kept_hang_reports < names.size(); ++i) {
    stdfs::remove(folder / names[i], ec);
  }
}

}  // namespace

// The views returned point to string literals, so they stay valid after pane is gone.
std::optional<std::string_view> settings_page(std::string_view pane) {
  if (pane == "bluetooth") return "ms-settings:bluetooth";
  if (pane == "microphone") return "ms-settings:privacy-microphone";
  if (pane == "notifications") return "ms-settings:notifications";
  if (pane == "bluetoothPrivacy" || pane == "bluetooth-privacy") return "ms-settings:privacy-radios";
  return std::nullopt;
}

OrderedJson about_info(std::optional<std::string_view> name, std::optional<std::string_view> version) {
  // An absent value and one of white space only take the same path, since both give an empty view.
  // The copy into std::string lets the result outlive the arguments.
  auto or_default = [](std::optional<std::string_view> value, std::string_view fallback) {
    std::string_view trimmed = value ? trim(*value) : std::string_view{};
    return std::string(trimmed.empty() ? fallback : trimmed);
  };
  OrderedJson out = OrderedJson::object();
  out["name"] = or_default(name, "Tallowmere");
  out["version"] = or_default(version, "\u2014");
  out["copyright"] = or_default("\u00a9 2026 Tallowmere", "\u2014");
  return out;
}

std::string os_version() {
  struct utsname info {};
  // An empty release counts as a failed read, so the text never ends in a bare space.
  if (uname(&info) != 0 || info.release[0] == '\0') return "Linux";
  return fmt::format("Linux {}", info.release);
}

Reply check_permissions(Call& call) {
  auto& microphone = *call.state->microphone_backend;
  auto mic = microphone.microphone_status();
  auto notifications = microphone.notification_status();
  auto input = microphone.input_monitoring_status();
  return snapshot(mic, notifications, input);
}

Reply request_microphone(Call& call) {
  auto& microphone = *call.state->microphone_backend;
  auto requested = microphone.request_microphone_access();
  // A failed request rejects before the other two states are read; on success its own answer
  // serves as the microphone state.
  if (!requested) return reject(requested.error().to_string());
  auto notifications = microphone.notification_status();
  auto input = microphone.input_monitoring_status();
  return snapshot(*requested, notifications, input);
}

Reply permissions_all_granted(Call& call) {
  auto& microphone = *call.state->microphone_backend;
  // The notification state has no part in this answer. Input monitoring is read only when the
  // microphone is granted, as && stops at the first false.
  const bool granted = microphone.microphone_status() == platform::PermissionState::Granted &&
                       microphone.input_monitoring_status() == platform::PermissionState::Granted;
  return OrderedJson(granted);
}

Reply open_url(Call& call) { return shell_open(call.args.string("url")); }

Reply open_settings_pane(Call& call) {
  const std::string pane = call.args.string("pane");
  auto page = settings_page(pane);
  // Unknown panes stop here, so this command passes only the fixed pages of settings_page to the
  // launcher.
  if (!page) return reject(fmt::format("unknown pane: {}", pane));
  return shell_open(*page);
}

Reply app_about(Call&) { return about_info("Tallowmere", build::k_app_version); }

Reply support_diagnostics(Call&) {
  OrderedJson out = OrderedJson::object();
  out["appVersion"] = std::string(build::k_app_version);
  out["osVersion"] = os_version();
  return out;
}

Reply log_hang_report(Call& call) {
  const stdfs::path app_dir = fs::app_dir();
  if (app_dir.empty()) return reject("app_data_dir: no application data folder (HOME and XDG_DATA_HOME unset)");
  const stdfs::path folder = app_dir / "logs";

  const std::string stamp = call.args.string("stamp");
  // Stamp and body are both checked before the folder is made, so bad arguments write nothing.
  if (!valid_stamp(stamp)) return reject(fmt::format("invalid hang stamp: {}", stamp));
  const std::string body = call.args.string("body");
  if (body.empty() || body.size() > k_max_hang_body) return reject("hang report body empty or too large");

  if (auto made = fs::ensure_dir(folder); !made) {
    return reject(fmt::format("create {}: {}", folder.string(), made.error()));
  }
  const std::string file_name = fmt::format("hang-{}.txt", stamp);
  const stdfs::path path = folder / file_name;
  if (auto written = fs::atomic_write(path, body); !written) {
    return reject(fmt::format("write {}: {}", path.string(), written.error()));
  }
  // Runs after the write so that the new report is counted when the 20 to keep are chosen. A
  // failure in it does not change the reply.
  prune_hang_reports(folder);
  log::error("hang", "renderer hang report written", {{"file", path.string()}});
  client_logs::push_hang_report(file_name, body);
  return OrderedJson(path.string());
}

}  // namespace tallowmere::ipc::system
