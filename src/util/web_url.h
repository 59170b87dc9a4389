// Web addresses read the way a browser reads them, and checked in the form
// in which they are sent: both go through libcurl's URL parser, the one that
// makes the requests, so that a rule checked here holds for what goes out.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tallowmere {

// An absolute http or https URL as libcurl's URL parser normalises it: dot
// segments resolved, the scheme lower case, a default port dropped.
struct NormalisedUrl {
  std::string url;     // the whole normalised URL, ready to be requested
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case
  std::string path;    // normalised, still percent-encoded as written
  // Whether the path as written held "." or ".." segments, which the
  // normalised path no longer shows.
  bool had_dot_segments = false;
};

// Parses an absolute http or https URL strictly: no blanks, no relative
// reference, no other scheme.
std::expected<NormalisedUrl, std::string> normalise_http_url(std::string_view text);

// Resolves a link or an address as a browser does: ASCII controls and
// spaces trimmed from both ends; tabs and line breaks anywhere removed; "\"
// read as "/" before the query; the reference resolved against `base`
// (which must then be an absolute http or https URL; with an empty base the
// reference must be absolute itself); the host lower-cased and turned into
// its ASCII form (IDNA, UTS #46 as browsers apply it); spaces, controls,
// quotes, angle brackets and non-ASCII bytes percent-encoded (UTF-8, upper-
// case hex); dot segments and a default port removed. Only http and https
// results are answered.
std::expected<std::string, std::string> resolve_web_url(std::string_view reference, std::string_view base = {});

}  // namespace tallowmere
