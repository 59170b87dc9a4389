#include "lib/setup.h"

#include <system_error>

#include "backend/setup.h"
#include "client_logs/session.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/json_optional.h"
#include "util/log.h"

namespace tallowmere::lib {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view k_pairing_file = "tallowmere-omi-pairing.json";

struct Pairing {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// An object with the optional string fields `id` and `name`.
std::optional<Pairing> parse_pairing(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  json::RecordReader reader(*value);
  Pairing pairing;
  pairing.id = reader.optional<std::string>("id");
  pairing.name = reader.optional<std::string>("name");
  if (!reader.ok()) return std::nullopt;
  return pairing;
}

void persist_pairing(const stdfs::path& path, const Pairing& pairing) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = json::or_null(pairing.id);
  out["name"] = json::or_null(pairing.name);
  if (auto made = fs::ensure_dir(path.parent_path()); !made) {
    log::warn("omi", "pairing save failed", {{"error", made.error()}});
    return;
  }
  if (auto written = fs::atomic_write(path, json::dump(out)); !written) {
    log::warn("omi", "pairing save failed", {{"error", written.error()}});
  }
}

stdfs::path pairing_file_path() {
  const stdfs::path data = fs::data_dir();
  if (data.empty()) return {};
  return data / "omi" / k_pairing_file;
}

}  // namespace

void migrate_legacy_pairing(const stdfs::path& legacy, const stdfs::path& current) {
  std::error_code ec;
  if (legacy.empty() || current.empty()) return;
  if (legacy == current || stdfs::exists(current, ec)) return;
  auto text = fs::read_file(legacy);
  if (!text) return;
  auto pairing = parse_pairing(*text);
  if (!pairing) return;
  if (!pairing->id) {
    stdfs::remove(legacy, ec);
    return;
  }
  persist_pairing(current, *pairing);
  if (stdfs::exists(current, ec)) {
    stdfs::remove(legacy, ec);
    log::info("omi", "migrated Omi pairing from temp dir to roaming profile");
  }
}

std::expected<void, std::string> setup_hook(shell::Shell& shell, SetupOptions options) {
  // Platform objects first: everything after may use them.
  app::PlatformObjects platform = options.make_platform ? options.make_platform() : app::PlatformObjects{};

  // A pairing left in the temporary folder by an older build.
  if (auto temp = fs::private_temp_dir()) migrate_legacy_pairing(*temp / k_pairing_file, pairing_file_path());

  std::shared_ptr<backend::BackendClient> client;
  if (options.make_backend) {
    auto service = options.make_backend();
    if (!service) return std::unexpected(service.error());
    platform.secret_backend = std::move(service->secret_backend);
    client = std::move(service->client);
  }

  auto state = std::make_shared<app::AppState>(std::move(platform), std::move(client));
  if (!shell.manage(state)) log::debug("tallowmere_lib", "AppState already registered; keeping it");

  if (options.app_setup) {
    if (auto done = options.app_setup(shell); !done) return std::unexpected(done.error());
  }

  if (options.client_log_dir) {
    auto logs = client_logs::init_client_logs(*options.client_log_dir);
    client_logs::set_client_log_state(logs);
    if (options.start_client_logs) options.start_client_logs(shell, client_logs::client_log_state());
  }
  return {};
}

}  // namespace tallowmere::lib
