// The web UI embedded in the program: every file of web/ compressed with
// Brotli at build time (tools/asset_pack) and looked up by its path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowmere::assets {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html"
  std::string_view mime_type;  // "text/html"
  const unsigned char* data;   // Brotli stream
  std::size_t size;            // compressed bytes
  std::size_t original_size;   // bytes after decompression
};

// The table, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

struct Asset {
  std::string_view mime_type;
  std::string bytes;  // decompressed
};

// The decompressed asset at `path` ("/index.html"), or nothing when the
// path is not in the table or its stream does not decompress to the size
// recorded at build time.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace tallowmere::assets
