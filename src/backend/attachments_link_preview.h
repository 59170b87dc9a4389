// Previews of links written in the chat composer: the page's title,
// description and image from its meta tags, fetched once within 8 s.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::backend {

struct LinkPreview {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  bool operator==(const LinkPreview&) const = default;
};
json::OrderedJson link_preview_json(const LinkPreview& preview);

inline constexpr std::chrono::milliseconds k_link_preview_time_limit{8000};
// Only this much of the page's text is scanned.
inline constexpr std::size_t k_link_preview_scan_bytes = 524'288;

// Never fails: whatever goes wrong gives less (at worst the empty preview).
LinkPreview fetch_link_preview(BackendClient& client, std::string_view url);

// The scan of a page's text (already cut to the scan window), resolving the
// image against `page_url`.
LinkPreview scan_link_preview(std::string_view html, std::string_view page_url);

std::optional<std::string> find_meta_content(std::string_view html, const std::vector<std::string_view>& keys);
std::optional<std::string> find_attribute_value(std::string_view tag, std::string_view lower_tag,
                                                std::string_view name);
std::optional<std::string> decode_html_entities(std::optional<std::string> text);
// Resolves a URL reference against an absolute base and writes it in
// normalised form; nothing when it does not resolve. http and https
// references (and relative ones) are resolved as a browser resolves them
// (resolve_web_url); a reference with another scheme stands as written.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace tallowmere::backend
