// The updater: reads the release manifest "latest.json" from the configured
// endpoints, compares its version with ours, downloads the package and
// verifies its minisign signature against the configured public key, and
// installs it by swapping the program file atomically.
//
// Manifest (JSON object):
//   {"version": "0.2.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<.minisig text or its base64>"}}}
// The signature's trusted comment must name the version as the token
// "version:0.2.0", so that a manifest cannot pass an old signed package off
// as another version.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http.h"

namespace tallowmere::update {

inline constexpr std::string_view k_platform_key = "linux-x86_64";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // trimmed, blanks dropped
  std::optional<std::string> pubkey;   // trimmed; absent when blank
};

// Trimmed, not empty and without "REPLACE_".
bool is_configured_value(std::string_view text);
// Endpoints present and a configured public key (the endpoints themselves
// are not checked for "REPLACE_").
bool updater_configured(const UpdaterSettings& settings);
// From the build's endpoint list (comma-separated) and public key.
UpdaterSettings updater_settings(std::string_view endpoints, std::string_view pubkey);

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  struct Options {
    UpdaterSettings settings;
    std::string current_version;
    std::shared_ptr<backend::HttpClient> http;
    // The installed program file that an install replaces.
    std::filesystem::path install_path;
  };

  // Fails without endpoints, without a readable public key, or with a
  // current version that does not parse.
  static std::expected<Updater, std::string> build(Options options);

  // The first endpoint that answers decides: an update when its version is
  // newer than ours.
  std::expected<std::optional<AvailableUpdate>, std::string> check() const;

  // The package's bytes, only when its signature verifies.
  std::expected<std::string, std::string> download(const AvailableUpdate& update) const;

  // Verifies again, then writes "<program>.new" beside the program and
  // renames it over the program: the old file stays whole until the swap.
  std::expected<void, std::string> install(const AvailableUpdate& update, std::string_view bytes) const;

  // The program file an install replaces.
  const std::filesystem::path& install_path() const { return options_.install_path; }

 private:
  explicit Updater(Options options) : options_(std::move(options)) {}
  std::expected<void, std::string> verify(const AvailableUpdate& update, std::string_view bytes) const;
  Options options_;
};

}  // namespace tallowmere::update
