/*
 * Finds, fetches and installs a newer release of the program. Updater::build checks the settings
 * first, and the other methods lean on that; check then turns a manifest into an AvailableUpdate,
 * download fetches its package, and install puts the bytes in place of the program file. Both
 * download and install pass the bytes through verify, which ties them to the configured key and to
 * the version the manifest announced. The methods keep no state between calls, so the caller
 * carries the update and the bytes from one step to the next.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "update/minisign.h"
#include "util/json.h"
#include "util/semver.h"
#include "util/text.h"

namespace tallowmere::update {

namespace {

namespace stdfs = std::filesystem;

// A release manifest names one version and a few links: anything near this
// size is not one, and is refused before it can fill memory.
constexpr std::size_t k_max_manifest_bytes = std::size_t{1} << 20;

// The body at `url`, refused once it passes `max_bytes` when given. The
// package is kept whole (its signature covers all of it), the manifest is
// capped.
std::expected<std::string, std::string> fetch(const backend::HttpClient& http, const std::string& url,
                                              std::optional<std::size_t> max_bytes = std::nullopt) {
  std::string bytes;
  std::uint16_t status = 0;
  bool too_large = false;
  backend::StreamHandler handler;
  // Returning false for a status outside 2xx declines the body, so an error page is not collected
  // as if it were the file.
  handler.on_head = [&](std::uint16_t s, const auto&) {
    status = s;
    return s >= 200 && s <= 299;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Tested before the append, so `bytes` never grows past the limit: with the manifest's cap a
    // body of 1048576 bytes passes and one byte more is refused.
    if (max_bytes && bytes.size() + chunk.size() > *max_bytes) {
      too_large = true;
      return false;
    }
    bytes.append(chunk);
    return true;
  };
  backend::HttpRequest request;
  request.url = url;
  auto ended = http.stream(request, handler);
  if (!ended) return std::unexpected(ended.error().to_string());
  // The status and the size are looked at before the general "transfer not complete", so a
  // transfer that a callback cut short is reported with its real cause.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("{} answered with status {}", url, status));
  if (too_large) return std::unexpected(fmt::format("{}: reply larger than {} bytes", url, *max_bytes));
  if (*ended != backend::StreamEnd::Complete) return std::unexpected(fmt::format("{}: transfer not complete", url));
  return bytes;
}

// Compares whole tokens parted by spaces or tabs, not substrings: for version "0.2.0" the comment
// "file:app version:0.2.0" matches, while "version:0.2.0-beta" does not.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string token = fmt::format("version:{}", version);
  std::size_t start = 0;
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(start, end - start) == token) return true;
    // When the last token ends at the comment's end, this steps one past the size and ends the
    // loop.
    start = end + 1;
  }
  return false;
}

// write may take only part of the bytes, so the loop drops what was taken and goes on; a call
// interrupted by a signal is simply repeated.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool is_configured_value(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // "REPLACE_" marks a placeholder that was never filled in, which counts as not configured.
  return !trimmed.empty() && trimmed.find("REPLACE_") == std::string_view::npos;
}

bool updater_configured(const UpdaterSettings& settings) {
  return !settings.endpoints.empty() && settings.pubkey && is_configured_value(*settings.pubkey);
}

UpdaterSettings updater_settings(std::string_view endpoints, std::string_view pubkey) {
  UpdaterSettings settings;
  // Without a comma left, substr(0, npos) takes the rest as the last item. The list "a, ,b" gives
  // the endpoints "a" and "b".
  while (true) {
    const auto comma = endpoints.find(',');
    const std::string_view one = trim_white_space(endpoints.substr(0, comma));
    if (!one.empty()) settings.endpoints.emplace_back(one);
    if (comma == std::string_view::npos) break;
    endpoints.remove_prefix(comma + 1);
  }
  if (const std::string_view key = trim_white_space(pubkey); !key.empty()) settings.pubkey = std::string(key);
  return settings;
}

std::expected<Updater, std::string> Updater::build(Options options) {
  if (options.settings.endpoints.empty()) return std::unexpected("updater: no endpoints configured");
  if (!options.settings.pubkey) return std::unexpected("updater: no public key configured");
  // The parsed key is thrown away; parsing here only makes a bad key fail early. The checks on the
  // key and the version are also what let verify and check dereference both without testing them
  // again.
  if (auto key = parse_minisign_public_key(*options.settings.pubkey); !key) {
    return std::unexpected("updater: " + key.error());
  }
  if (auto current = parse_semver(options.current_version); !current) {
    return std::unexpected("updater: current version: " + current.error());
  }
  if (!options.http) return std::unexpected("updater: no HTTP client");
  return Updater(std::move(options));
}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  std::string last_error = "updater: no endpoint answered";
  for (const auto& endpoint : options_.settings.endpoints) {
    auto bytes = fetch(*options_.http, endpoint, k_max_manifest_bytes);
    if (!bytes) {
      // Only a failed fetch moves on to the next endpoint. Once a manifest has arrived, a fault in
      // it ends the check with an error, even if other endpoints remain.
      last_error = bytes.error();
      continue;
    }
    auto manifest = json::parse_strict(*bytes);
    if (!manifest || !manifest->is_object()) return std::unexpected("release manifest: not a JSON object");
    auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string()) return std::unexpected("release manifest: no version");
    auto available = parse_semver(version->get<std::string>());
    if (!available) return std::unexpected("release manifest: version: " + available.error());
    // An equal or older version is a success with an empty optional, not an error. This comes
    // before the package lookup, so an up-to-date program does not mind a manifest that lacks its
    // platform.
    if (!(*available > *parse_semver(options_.current_version))) return std::optional<AvailableUpdate>{};

    auto platforms = manifest->find("platforms");
    if (platforms == manifest->end() || !platforms->is_object()) return std::unexpected("release manifest: no platforms");
    auto entry = platforms->find(std::string(k_platform_key));
    if (entry == platforms->end() || !entry->is_object()) {
      return std::unexpected(fmt::format("release manifest: no package for {}", k_platform_key));
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
      return std::unexpected("release manifest: package without url or signature");
    }
    // The signature is passed on as plain text; it is first parsed in verify.
    return std::optional<AvailableUpdate>{
        AvailableUpdate{version->get<std::string>(), url->get<std::string>(), signature->get<std::string>()}};
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::verify(const AvailableUpdate& update, std::string_view bytes) const {
  auto key = parse_minisign_public_key(*options_.settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_minisign(*key, *signature, bytes); !verified) return verified;
  // The comment is read only after verify_minisign has shown that the key's owner signed it. The
  // version is compared as text, so it must be spelled exactly as in the manifest.
  if (!names_version(signature->trusted_comment, update.version)) {
    return std::unexpected(fmt::format("signature: not made for version {}", update.version));
  }
  return {};
}

std::expected<std::string, std::string> Updater::download(const AvailableUpdate& update) const {
  auto bytes = fetch(*options_.http, update.url);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto verified = verify(update, *bytes); !verified) return std::unexpected(verified.error());
  return bytes;
}

std::expected<void, std::string> Updater::install(const AvailableUpdate& update, std::string_view bytes) const {
  // Checked again here: install must never trust its caller with this.
  if (auto verified = verify(update, bytes); !verified) return verified;
  const stdfs::path target = options_.install_path;
  if (target.empty()) return std::unexpected("install: no program path");
  // "/opt/app" is staged as "/opt/app.new". It sits in the same directory because rename cannot
  // replace a file across file systems.
  const stdfs::path staged = stdfs::path(target.string() + ".new");
  // O_TRUNC clears what an interrupted install may have left. The mode given here is cut by the
  // umask and ignored for an existing file, hence the chmod further down.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(fmt::format("install: create {}: {}", staged.string(), std::strerror(errno)));
  auto written = write_all(fd, bytes);
  // The data must reach the disk before the rename; otherwise a crash could leave the program's
  // name on an incomplete file.
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (!written || !synced) {
    stdfs::remove(staged, ec);
    return std::unexpected(fmt::format("install: write {}: {}", staged.string(),
                                       written ? std::string(std::strerror(errno)) : written.error()));
  }
  ::chmod(staged.c_str(), 0755);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Kept before the removal, which may change errno.
    const std::string error = std::strerror(errno);
    stdfs::remove(staged, ec);
    return std::unexpected(fmt::format("install: rename {}: {}", target.string(), error));
  }
  // Syncing the directory makes the rename itself last through a crash. The swap has already
  // happened by now, so a failure here does not fail the install.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tallowmere::update
