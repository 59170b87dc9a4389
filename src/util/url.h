// Percent-encoding, form encoding and a small URL parser (RFC 3986 syntax).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere {

// Every byte other than the unreserved A-Z a-z 0-9 "-" "." "_" "~" becomes
// "%XX" (upper-case hex). "a/b" stays one segment ("a%2Fb"); "../x" cannot
// climb ("..%2Fx"). The empty text stays empty.
std::string percent_encode_segment(std::string_view text);
// The same set for a query name or value ("&", "=", "+" and "#" are escaped).
std::string percent_encode_query_component(std::string_view text);

using QueryPair = std::pair<std::string, std::string>;

// An application/x-www-form-urlencoded body: "name=value" pairs joined by
// "&", in the given order. A space becomes "+"; A-Z a-z 0-9 "*" "-" "." "_"
// stay; every other byte becomes "%XX". This is the HTML form serialisation
// that OAuth token endpoints, libcurl users and our fake service all read.
std::string form_urlencode(std::span<const QueryPair> pairs);

// Strict: a "%" not followed by two hex digits is an error. "+" stays "+".
// The result holds the raw bytes (not necessarily UTF-8).
std::expected<std::string, std::string> percent_decode(std::string_view text);
// Lenient form decoding as browsers do it: "+" is a space, a broken escape
// is kept as it stands, and invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

struct Url {
  std::string scheme;                  // lower case
  std::optional<std::string> username; // as written (not decoded)
  std::optional<std::string> password; // as written (not decoded)
  std::string host;                    // lower case; IPv6 keeps its brackets: "[::1]"
  std::optional<std::uint16_t> port;   // absent when not written
  std::string path;                    // as written; "/" for an empty http(s) path
  std::optional<std::string> query;    // raw, without "?"; absent vs empty kept apart
  std::optional<std::string> fragment; // raw, without "#"
  bool has_authority = false;          // "scheme://..." rather than "scheme:..."
};

// Parses an absolute URL. Refuses spaces and control characters anywhere, a
// backslash in the authority, a bad scheme, a bad port, a bad IPv6 literal, a
// forbidden character in the host and an empty host for http, https, ws,
// wss and ftp. Dot segments are not removed.
std::expected<Url, std::string> parse_url(std::string_view text);

// Splits a raw query at "&" and each piece at its first "=" (a piece without
// "=" has an empty value; empty pieces are skipped), form-decoding names and
// values. Keeps repeats and their order.
std::vector<QueryPair> query_params(std::string_view raw);

}  // namespace tallowmere
