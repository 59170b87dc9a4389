/*
 * Takes URLs apart into a Url and converts text to and from percent and form encoding. parse_url
 * peels off the scheme, fragment, query and authority in that order, hands the host and port to
 * parse_host_port, and keeps what is left as the path. Apart from lower-casing the scheme and
 * host, it stores the parts as written, with their escapes; query_params decodes a raw query into
 * pairs. percent_decode reports a malformed escape as an error, while form_decode keeps it as
 * plain text.
 */
#include "util/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace tallowmere {

namespace {

constexpr char k_hex_upper[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// c must be unsigned: a negative char would give a negative index into the digits. 0xE9 splits
// into 14 and 9 and becomes "%E9".
void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(k_hex_upper[c >> 4]);
  out.push_back(k_hex_upper[c & 0x0F]);
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". "%" is escaped too, so text that is
// already encoded gets encoded twice: "%20" becomes "%2520".
std::string encode_unreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) out.push_back(ch);
    else append_escape(out, c);
  }
  return out;
}

void append_form_component(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Unlike encode_unreserved this keeps "*" and escapes "~". A literal "+" becomes "%2B", which
    // keeps it apart from an encoded space.
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(ch);
    else if (c == ' ') out.push_back('+');
    else append_escape(out, c);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower_char);
  return out;
}

// Compares exact lower-case names, so the scheme must be lower-cased first. "ftp" is listed here
// but not in is_web_scheme: it needs a host, yet its empty path is not turned into "/".
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// Characters that can never be part of a host name.
bool is_forbidden_host_char(char c) {
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%': case '"':
    case '{': case '}': case '`':
      return true;
    default:
      return false;
  }
}

// Fills url.host and url.port as it goes, so after an error url may be half filled; parse_url then
// returns the error and drops it.
std::expected<void, std::string> parse_host_port(std::string_view hostport, Url& url) {
  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    // inet_pton needs a terminated string, hence the copy. For "[::1]" close is 4, and three
    // characters are taken from index 1.
    const std::string literal(hostport.substr(1, close - 1));
    in6_addr address{};
    if (literal.empty() || inet_pton(AF_INET6, literal.c_str(), &address) != 1) {
      return std::unexpected(std::string("invalid IPv6 address"));
    }
    // Built by appending: `"[" + string` inserts at the front, which gcc 12
    // at -O3 flags with a false -Wrestrict warning.
    std::string host;
    host.reserve(literal.size() + 2);
    host += '[';
    host += lower_ascii(literal);
    host += ']';
    // The host keeps its brackets. The address is lower-cased but not rewritten to a shorter form.
    url.host = std::move(host);
    const auto rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // Splits at the first colon, so in "a:1:2" the port text is "1:2" and fails the number check
    // below.
    const auto colon = hostport.find(':');
    const auto host = hostport.substr(0, colon);
    for (char c : host) {
      if (is_forbidden_host_char(c)) return std::unexpected(std::string("invalid host character"));
      if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(std::string("invalid host character"));
    }
    url.host = lower_ascii(host);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = hostport.substr(colon + 1);
    }
  }
  // "host:" with nothing after the colon means the default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto* end = port_text.data() + port_text.size();
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
    // from_chars stops at the first non-digit, so "80a" is caught by ptr != end. 70000 fits an
    // unsigned but not a port; the limit keeps the cast below from losing bits. Port 0 is
    // accepted.
    if (ec != std::errc() || ptr != end || value > 65535 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::unexpected(std::string("invalid port number"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

}  // namespace

std::string percent_encode_segment(std::string_view text) { return encode_unreserved(text); }

std::string percent_encode_query_component(std::string_view text) { return encode_unreserved(text); }

std::string form_urlencode(std::span<const QueryPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // out is non-empty after the first pair even if its name and value are empty, because "=" is
    // always written.
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A missing digit at the end of the text counts as a bad one, so "%4" is an error. "%41" gives
    // 4 * 16 + 1 = 65, "A". A "+" stays as it is, unlike in form_decode.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected("invalid percent escape at offset " + std::to_string(i));
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the "%".
    i += 2;
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // The repair waits until the whole text is decoded, since one character may come from several
  // escapes: "%C3%A9" is a single "é".
  return utf8_lossy(out);
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  // Refuses spaces, control characters and DEL anywhere in the URL. Bytes from 0x80 up pass here,
  // and parse_host_port refuses them in an unbracketed host.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::unexpected(std::string("invalid character in url"));
  }
  if (text.empty()) return std::unexpected(std::string("empty url"));

  Url url;
  // The first colon ends the scheme whatever follows it: "localhost:80" parses as scheme
  // "localhost" with path "80".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("missing scheme"));
  const auto scheme = text.substr(0, colon);
  const auto first = static_cast<unsigned char>(scheme.front());
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
    return std::unexpected(std::string("missing scheme"));
  }
  for (char c : scheme) {
    if (!(is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected(std::string("missing scheme"));
    }
  }
  url.scheme = lower_ascii(scheme);
  std::string_view rest = text.substr(colon + 1);

  // The fragment comes off before the query, because it may contain "?": in "a#b?c" the "?"
  // belongs to the fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Some parsers read "\\" as "/", which would move the host boundary.
    if (authority.find('\\') != std::string_view::npos) {
      return std::unexpected(std::string("invalid character in url"));
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" marks the host: "a@b@c" gives user name "a@b" and host "c". Inside the user
    // info the first ":" splits, so a password may contain colons.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      const auto split = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
      authority = authority.substr(at + 1);
    }
    if (auto ok = parse_host_port(authority, url); !ok) return std::unexpected(ok.error());
    if (url.host.empty() && needs_host(url.scheme)) return std::unexpected(std::string("empty host"));
  } else if (needs_host(url.scheme)) {
    return std::unexpected(std::string("empty host"));
  }

  url.path = std::string(rest);
  // push_back rather than `= "/"`: gcc 12 at -O3 flags the literal's
  // assignment with a false -Wrestrict warning.
  if (url.path.empty() && url.has_authority && is_web_scheme(url.scheme)) url.path.push_back('/');
  return url;
}

// Splits before decoding, so "%26" or "%3D" inside a value cannot break a pair. Order and repeated
// names are kept, and empty pieces as in "a&&b" are skipped.
std::vector<QueryPair> query_params(std::string_view raw) {
  std::vector<QueryPair> out;
  while (true) {
    const auto amp = raw.find('&');
    const auto piece = raw.substr(0, amp);
    if (!piece.empty()) {
      // The first "=" splits: "a=b=c" has the value "b=c", and "=v" an empty name.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tallowmere
