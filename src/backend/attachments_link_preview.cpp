/*
 * Builds a link preview (title, description and image address) from a web page. fetch_link_preview
 * loads the start of the page under a time limit, decodes it and cuts it to the scan window;
 * scan_link_preview then picks the values out of the text. This is plain text search, not HTML
 * parsing: searches run on a lower-case copy and values are cut from the original at the same
 * offsets, so both must have the same length. What cannot be found or fetched is left empty rather
 * than reported as an error.
 */
#include "backend/attachments_link_preview.h"
#include "util/json_optional.h"

#include "backend/attachments_fetch.h"
#include "util/deadline.h"
#include "util/text.h"
#include "util/url.h"
#include "util/web_url.h"

namespace tallowmere::backend {
namespace {

// The page is read up to this many bytes: enough for the scan window in any
// character set, and a bound on what a huge or endless page can make us hold.
constexpr std::size_t k_body_limit = 4 * k_link_preview_scan_bytes;

// The order inside these lists gives no priority: find_meta_content takes the first tag on the
// page that matches any of the keys.
const std::vector<std::string_view> k_title_keys = {"og:title", "twitter:title"};
const std::vector<std::string_view> k_description_keys = {"og:description", "twitter:description", "description"};
const std::vector<std::string_view> k_image_keys = {"og:image", "twitter:image", "twitter:image:src"};

// Blank text counts as absent, so that a caller can go on to its next source.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Attributes in the opening tag are skipped: "<title lang='en'> Hi </title>" gives "Hi". A title
// whose closing tag lies beyond the scanned text gives nothing.
std::optional<std::string> title_element(std::string_view html) {
  const std::string lower = ascii_lower(html);
  const auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const auto close_of_open = lower.find('>', open);
  if (close_of_open == std::string::npos) return std::nullopt;
  const auto end = lower.find("</title>", close_of_open + 1);
  if (end == std::string::npos) return std::nullopt;
  return trimmed_or_none(html.substr(close_of_open + 1, end - close_of_open - 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text cannot loop for ever. The searched text must not be empty.
    at += to.size();
  }
}

// True when a colon follows a letter and further scheme characters: "data:x" has a scheme,
// "img/a:b" has none because the slash ends the scan first, and "photo.png" has none for lack of a
// colon.
bool has_scheme(std::string_view reference) {
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// RFC 3986 remove_dot_segments.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  std::size_t at = absolute ? 1 : 0;
  bool trailing_slash = false;
  // The bound includes path.size() so that a final slash yields an empty last segment, which keeps
  // the slash: "/a/./b/../c/" leaves "a", "c" and "" and becomes "/a/c/".
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    const bool last = slash == std::string_view::npos;
    if (segment == "." || segment == "%2e" || segment == "%2E") {
      trailing_slash = last;
    } else if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e" ||
               segment == ".%2E" || segment == "%2E." || segment == "%2E%2E") {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    at = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/b/.." becomes
  // "/a/", not "/a".
  if (trailing_slash && !result.ends_with('/')) result += '/';
  return result;
}

std::string serialise(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.username || url.password) {
      out += url.username.value_or("");
      if (url.password && !url.password->empty()) out += ":" + *url.password;
      out += "@";
    }
    out += url.host;
    const bool default_port = url.port && ((url.scheme == "http" && *url.port == 80) ||
                                           (url.scheme == "https" && *url.port == 443) ||
                                           (url.scheme == "ws" && *url.port == 80) ||
                                           (url.scheme == "wss" && *url.port == 443) ||
                                           (url.scheme == "ftp" && *url.port == 21));
    if (url.port && !default_port) out += ":" + std::to_string(*url.port);
  }
  // Without an authority the path is opaque, as in a "data:" URL, and must stay untouched: slashes
  // and dots in it are not directories.
  out += url.has_authority ? remove_dot_segments(url.path.empty() ? "/" : url.path) : url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::optional<std::string> normalised(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::nullopt;
  return serialise(*parsed);
}

}  // namespace

json::OrderedJson link_preview_json(const LinkPreview& preview) {
  json::OrderedJson out = json::OrderedJson::object();
  out["title"] = json::or_null(preview.title);
  out["description"] = json::or_null(preview.description);
  out["imageUrl"] = json::or_null(preview.image_url);
  return out;
}

// lower_tag must be the lower-case form of tag with equal offsets, and name must be lower case.
// The value keeps its case and ends at the same kind of quote that opened it, so content="it's"
// gives the whole text. Unquoted or unclosed values give nothing.
std::optional<std::string> find_attribute_value(std::string_view tag, std::string_view lower_tag,
                                                std::string_view name) {
  const std::string needle = std::string(name) + "=";
  const auto at = lower_tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t quote_at = at + needle.size();
  if (quote_at >= tag.size()) return std::nullopt;
  const char quote = tag[quote_at];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const auto end = tag.find(quote, quote_at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(quote_at + 1, end - quote_at - 1));
}

std::optional<std::string> find_meta_content(std::string_view html, const std::vector<std::string_view>& keys) {
  const std::string lower = ascii_lower(html);
  std::size_t from = 0;
  while (true) {
    const auto start = lower.find("<meta", from);
    if (start == std::string::npos) return std::nullopt;
    const auto close = lower.find('>', start);
    // A tag cut off by the end of the text runs to that end; the next search then starts there,
    // finds nothing and ends the loop.
    const std::size_t end = close == std::string::npos ? lower.size() : close + 1;
    const std::string_view tag = html.substr(start, end - start);
    const std::string_view lower_tag = std::string_view(lower).substr(start, end - start);
    from = end;
    auto key = find_attribute_value(tag, lower_tag, "property");
    if (!key) key = find_attribute_value(tag, lower_tag, "name");
    if (!key) continue;
    bool wanted = false;
    for (std::string_view candidate : keys) wanted = wanted || equals_ignoring_ascii_case(*key, candidate);
    if (!wanted) continue;
    auto content = find_attribute_value(tag, lower_tag, "content");
    if (!content) continue;
    // A matching tag with blank content does not end the search, so a later tag can still supply
    // the value.
    if (auto value = trimmed_or_none(*content)) return value;
  }
}

// Works on a fixed set of entities, matched in this exact spelling; others stay in the text as
// written. Absent text stays absent.
std::optional<std::string> decode_html_entities(std::optional<std::string> text) {
  if (!text) return text;
  replace_all(*text, "&amp;", "&");
  replace_all(*text, "&lt;", "<");
  replace_all(*text, "&gt;", ">");
  replace_all(*text, "&quot;", "\"");
  replace_all(*text, "&#39;", "'");
  replace_all(*text, "&#x27;", "'");
  replace_all(*text, "&apos;", "'");
  replace_all(*text, "&nbsp;", " ");
  return text;
}

std::optional<std::string> resolve_url_reference(std::string_view base_text, std::string_view reference) {
  // http and https references are resolved as the browser showing the
  // image will resolve them; other schemes stand as written, normalised.
  const std::string_view scheme = has_scheme(reference) ? reference.substr(0, reference.find(':')) : std::string_view();
  // "data:image/png,x" already stands alone and needs no base, while "/a.png" has no scheme and
  // goes on to be resolved against the page.
  if (!scheme.empty() && !equals_ignoring_ascii_case(scheme, "http") && !equals_ignoring_ascii_case(scheme, "https")) {
    return normalised(reference);
  }
  auto resolved = resolve_web_url(reference, base_text);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

LinkPreview scan_link_preview(std::string_view html, std::string_view page_url) {
  LinkPreview out;
  auto title = find_meta_content(html, k_title_keys);
  // The title element is only a fallback for pages without a usable title tag among the meta tags.
  // The description has no such fallback.
  if (!title) title = title_element(html);
  out.title = decode_html_entities(std::move(title));
  out.description = decode_html_entities(find_meta_content(html, k_description_keys));
  if (auto image = find_meta_content(html, k_image_keys)) {
    out.image_url = resolve_url_reference(page_url, trim_white_space(*image));
  }
  return out;
}

// Each failure, from an unusable link to a timeout or an error status, gives an empty preview, so
// callers cannot tell these apart from a page without any of the three values.
LinkPreview fetch_link_preview(BackendClient& client, std::string_view url) {
  // A pasted link is read as a browser reads it (blanks around it, an
  // international host name); only http and https pages are fetched.
  auto page = resolve_web_url(url);
  if (!page) return {};

  // The fetch options hold a pointer to this object's flag, so it must stay alive until
  // fetch_bytes has returned.
  Deadline deadline(*client.clock, k_link_preview_time_limit);
  FetchOptions options;
  options.attempts = 1;
  options.limit = k_body_limit;
  // A page longer than the limit is cut instead of refused, since the wanted tags normally stand
  // near its start.
  options.truncate_at_limit = true;
  options.cancel = deadline.flag();
  const std::string& target = *page;
  auto fetched = fetch_bytes(client, [&] {
    HttpRequest request = http_request(Method::Get, target);
    request.header("Accept", "text/html,application/xhtml+xml");
    request.header("User-Agent", "Mozilla/5.0 (compatible; Tallowmere-LinkPreview)");
    return request;
  }, options);
  if (!fetched) return {};

  std::string text = decode_body_text(fetched->bytes, fetched->content_type);
  // The swap gives the raw page's memory back before the scan makes its lower-case copies; clear()
  // could keep it allocated.
  std::string().swap(fetched->bytes);
  if (text.size() > k_link_preview_scan_bytes) {
    // The cut moves forward past UTF-8 continuation bytes, so that no character is split. If it
    // falls between the two bytes of "é" (C3 A9), A9 is kept and the text ends one byte past the
    // window.
    std::size_t end = k_link_preview_scan_bytes;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    text.resize(end);
  }
  // Relative image addresses are resolved against the URL that was requested.
  return scan_link_preview(text, target);
}

}  // namespace tallowmere::backend
