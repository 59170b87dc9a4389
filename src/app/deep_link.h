// Deep links: the program's URL scheme brings links in on the command line,
// at first launch or from a later launch handed over by the single-instance
// lock. The shell's deep-link facility announces them as
// "deep-link://new-url" (a JSON array of URL texts); on_deep_link passes
// them to the pages as "tallowmere://deep-link", starts the sign-in
// callback for an auth return, and brings the main window forward.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

// The URL text as the program's URL parser writes it back (scheme and host
// lower case, the rest as given), or nothing when `text` is not an absolute
// URL.
std::optional<std::string> normalise_url(std::string_view text);

// The schemes a launch argument is accepted for: "tallowmere", and the
// scheme of the OAuth redirect when that is another one ("tallowmere-dev").
std::vector<std::string> deep_link_schemes(std::string_view oauth_redirect_uri);

// The deep link of a launch's argument list: only a list of exactly two
// entries (the program and one more) whose second entry is a URL of one of
// `schemes`.
std::optional<std::string> deep_link_from_args(std::span<const std::string> args,
                                               std::span<const std::string> schemes);

// The URL as it may appear in a log: up to, not including, the first '?'.
std::string_view url_for_log(std::string_view url);

// The first URL that is a sign-in return: it begins with "tallowmere" and
// contains "://auth".
std::optional<std::string> find_auth_callback(std::span<const std::string> urls);

// The sign-in callback task comes with the account code; until it is set,
// an auth return is only logged.
using AuthCallbackStarter = std::function<void(shell::Shell& shell, std::string url)>;
void set_auth_callback_starter(AuthCallbackStarter starter);

// The listener of "deep-link://new-url". A payload that is not a JSON array
// of URL strings changes nothing.
void on_deep_link(shell::Shell& shell, std::string_view payload_json);

// The deep-link facility's side: announces `url` as "deep-link://new-url".
void announce_deep_link(shell::Shell& shell, const std::string& url);

}  // namespace tallowmere::app
