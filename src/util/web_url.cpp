#include "util/web_url.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "util/text.h"
#include "util/url.h"

namespace tallowmere {
namespace {

struct UrlHandle {
  UrlHandle() : handle(curl_url()) {}
  ~UrlHandle() {
    if (handle != nullptr) curl_url_cleanup(handle);
  }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* handle;
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// libcurl takes C strings: a NUL inside would silently cut the URL short.
bool set_url(CURLU* handle, std::string_view text, unsigned flags) {
  if (handle == nullptr || text.find('\0') != std::string_view::npos) return false;
  return curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), flags) == CURLUE_OK;
}

// The scheme written at the start of `text` (without its ":"), or nothing.
std::string_view written_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Browsers drop C0 controls and spaces around a URL and tabs and line
// breaks inside it (a link wrapped in the page's source still works).
std::string cleaned(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Percent-encodes controls, blanks, non-ASCII bytes and the characters of
// `also`, as a browser does for each part of a URL. An existing "%XX" is
// kept as written.
std::string encoded(std::string_view text, std::string_view also) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || also.find(c) != std::string_view::npos) {
      out += '%';
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Path, query and fragment of a reference, each encoded with its own set.
std::string encoded_rest(std::string_view rest) {
  const auto hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  const auto question = before_fragment.find('?');
  std::string out = encoded(before_fragment.substr(0, question), "\"<>`{}");
  if (question != std::string_view::npos) out += "?" + encoded(before_fragment.substr(question + 1), "\"<>'");
  if (hash != std::string_view::npos) out += "#" + encoded(rest.substr(hash + 1), "\"<>`");
  return out;
}

// A host name in its ASCII form: percent-escapes decoded, then UTS #46
// mapping and Punycode with the options browsers use (no hyphen or length
// checks, non-transitional).
std::expected<std::string, std::string> ascii_host(std::string_view host) {
  auto unescaped = percent_decode(host);
  if (!unescaped) return std::unexpected("bad host name: " + std::string(host));
  const std::string decoded = std::move(*unescaped);
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr) return std::unexpected(std::string("IDNA is not available"));
  std::string out(decoded.size() * 4 + 64, '\0');
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    constexpr std::uint32_t k_ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~k_ignored) != 0) {
      return std::unexpected("bad host name: " + std::string(host));
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::unexpected("bad host name: " + std::string(host));
}

// The authority "user@host:port" with its host in ASCII form.
std::expected<std::string, std::string> ascii_authority(std::string_view authority) {
  const auto at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (!host_port.starts_with('[')) {
    if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
      port = host_port.substr(colon);
      host_port = host_port.substr(0, colon);
    }
  }
  std::string out = encoded(userinfo, "\"<>`");
  if (host_port.starts_with('[') || host_port.empty()) {
    out += ascii_lower(host_port);
  } else {
    auto host = ascii_host(host_port);
    if (!host) return std::unexpected(std::move(host.error()));
    out += *host;
  }
  out += port;
  return out;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::expected<NormalisedUrl, std::string> normalise_http_url(std::string_view text) {
  UrlHandle url;
  if (!set_url(url.handle, text, 0)) return std::unexpected("not a URL: " + std::string(text));
  NormalisedUrl out;
  out.scheme = ascii_lower(url_part(url.handle, CURLUPART_SCHEME).value_or(""));
  if (!is_web_scheme(out.scheme)) return std::unexpected("not an http or https URL: " + std::string(text));
  out.host = ascii_lower(url_part(url.handle, CURLUPART_HOST).value_or(""));
  out.path = url_part(url.handle, CURLUPART_PATH).value_or("/");
  auto whole = url_part(url.handle, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (out.host.empty() || !whole) return std::unexpected("not a URL: " + std::string(text));
  out.url = std::move(*whole);
  UrlHandle as_written;
  if (!set_url(as_written.handle, text, CURLU_PATH_AS_IS)) return std::unexpected("not a URL: " + std::string(text));
  out.had_dot_segments = url_part(as_written.handle, CURLUPART_PATH).value_or("/") != out.path;
  return out;
}

std::expected<std::string, std::string> resolve_web_url(std::string_view reference, std::string_view base) {
  std::string text = cleaned(reference);
  const std::string scheme = ascii_lower(written_scheme(text));
  if (!scheme.empty() && !is_web_scheme(scheme)) return std::unexpected("not an http or https URL: " + text);

  std::string resolved_base;
  if (scheme.empty()) {
    if (base.empty()) return std::unexpected("a relative reference needs a base: " + text);
    auto normal = resolve_web_url(base);
    if (!normal) return normal;
    resolved_base = std::move(*normal);
  }

  // In http and https URLs a backslash before the query is a slash.
  for (std::size_t i = 0; i < text.size() && text[i] != '?' && text[i] != '#'; ++i) {
    if (text[i] == '\\') text[i] = '/';
  }

  // An empty reference or a bare fragment names the base itself (libcurl
  // would take them for paths).
  if (scheme.empty() && (text.empty() || text.front() == '#')) {
    resolved_base.erase(std::min(resolved_base.find('#'), resolved_base.size()));
    return resolved_base + encoded_rest(text);
  }

  // The authority, where there is one: after "scheme:" and any slashes, or
  // after the "//" of a scheme-relative reference.
  std::size_t authority_at = std::string::npos;
  std::string prefix;
  if (!scheme.empty()) {
    authority_at = scheme.size() + 1;
    while (authority_at < text.size() && text[authority_at] == '/') ++authority_at;
    prefix = scheme + "://";
  } else if (text.starts_with("//")) {
    authority_at = 2;
    prefix = "//";
  }
  std::string request;
  if (authority_at != std::string::npos) {
    const auto authority_end = std::min(text.find_first_of("/?#", authority_at), text.size());
    auto authority = ascii_authority(std::string_view(text).substr(authority_at, authority_end - authority_at));
    if (!authority) return std::unexpected(std::move(authority.error()));
    request = prefix + *authority + encoded_rest(std::string_view(text).substr(authority_end));
  } else {
    request = encoded_rest(text);
  }

  UrlHandle url;
  if (!resolved_base.empty() && !set_url(url.handle, resolved_base, 0)) {
    return std::unexpected("not a URL: " + resolved_base);
  }
  if (!set_url(url.handle, request, 0)) return std::unexpected("not a URL: " + text);
  if (!is_web_scheme(ascii_lower(url_part(url.handle, CURLUPART_SCHEME).value_or("")))) {
    return std::unexpected("not an http or https URL: " + text);
  }
  auto whole = url_part(url.handle, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return std::unexpected("not a URL: " + text);
  return std::move(*whole);
}

}  // namespace tallowmere
