/*
 * Turns launch arguments and announced payloads into checked URL texts and acts on them. A launch
 * argument passes the scheme check in deep_link_from_args, and announce_deep_link emits a URL as a
 * one-element JSON array. on_deep_link parses such an array, passes the links to the pages and
 * hands a sign-in return to the registered starter. That starter is shared state behind a mutex.
 */
#include "app/deep_link.h"

#include <cctype>
#include <mutex>

#include "ipc/events.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/log.h"
#include "util/url.h"

namespace tallowmere::app {

namespace {

std::mutex g_starter_mutex;
AuthCallbackStarter g_starter;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> normalise_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  // Appended piece by piece: "x" + string trips a false -Wrestrict of g++ 12
  // at -O3.
  std::string out = url->scheme;
  out += ':';
  if (url->has_authority) {
    out += "//";
    if (url->username) {
      out += *url->username;
      if (url->password) {
        out += ':';
        out += *url->password;
      }
      out += '@';
    }
    out += url->host;
    if (url->port) {
      out += ':';
      out += std::to_string(*url->port);
    }
  }
  out += url->path;
  if (url->query) {
    out += '?';
    out += *url->query;
  }
  if (url->fragment) {
    out += '#';
    out += *url->fragment;
  }
  return out;
}

std::vector<std::string> deep_link_schemes(std::string_view oauth_redirect_uri) {
  std::vector<std::string> schemes{"tallowmere"};
  auto colon = oauth_redirect_uri.find("://");
  if (colon != std::string_view::npos) {
    auto scheme = lower(oauth_redirect_uri.substr(0, colon));
    if (scheme != schemes.front() && normalise_url(oauth_redirect_uri)) schemes.push_back(scheme);
  }
  return schemes;
}

std::optional<std::string> deep_link_from_args(std::span<const std::string> args,
                                               std::span<const std::string> schemes) {
  if (args.size() != 2) return std::nullopt;
  auto url = normalise_url(args[1]);
  if (!url) return std::nullopt;
  // A normalised URL has its scheme's colon first, so the cut is exact and the match can be
  // case-sensitive.
  auto scheme = url->substr(0, url->find(':'));
  for (const auto& s : schemes) {
    if (s == scheme) return url;
  }
  return std::nullopt;
}

std::string_view url_for_log(std::string_view url) { return url.substr(0, url.find('?')); }

std::optional<std::string> find_auth_callback(std::span<const std::string> urls) {
  for (const auto& u : urls) {
    if (u.starts_with("tallowmere") && u.find("://auth") != std::string::npos) return u;
  }
  return std::nullopt;
}

void set_auth_callback_starter(AuthCallbackStarter starter) {
  std::lock_guard lock(g_starter_mutex);
  g_starter = std::move(starter);
}

void on_deep_link(shell::Shell& shell, std::string_view payload_json) {
  auto parsed = json::parse_strict(payload_json);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : *parsed) {
    // One bad entry rejects the whole payload, before anything is logged, emitted or started.
    if (!item.is_string()) return;
    auto url = normalise_url(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& u : urls) log::info("auth", "deep-link received", {{"url", url_for_log(u)}});
  ipc::emit_to_all(shell, ipc::events::k_deep_link, json::Json(urls));
  if (auto callback = find_auth_callback(urls)) {
    AuthCallbackStarter starter;
    {
      std::lock_guard lock(g_starter_mutex);
      // Copied under the lock but called after it is released, so a starter that sets a new one
      // cannot deadlock on this mutex.
      starter = g_starter;
    }
    if (starter) {
      starter(shell, *callback);
    } else {
      log::debug("auth", "OAuth callback: sign-in is not available yet");
    }
  }
  shell::show_main_window(shell);
}

void announce_deep_link(shell::Shell& shell, const std::string& url) {
  auto payload = json::dump(json::Json::array({url}));
  if (auto ok = shell.emit(ipc::events::k_new_deep_link, payload); !ok) {
    log::warn("tallowmere_lib", "deep link announcement failed", {{"error", ok.error()}});
  }
}

}  // namespace tallowmere::app
