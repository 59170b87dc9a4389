/*
 * Finds an embedded file by binary search and decompresses it into a fresh string on each call,
 * with no cache.
 */
#include "lib/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace tallowmere::assets {

std::optional<Asset> find_asset(std::string_view path) {
  auto table = embedded_assets();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the one asked for, so equality must still be
  // checked.
  if (it == table.end() || it->path != path || it->data == nullptr) return std::nullopt;
  Asset asset{it->mime_type, std::string(it->original_size, '\0')};
  std::size_t decoded = asset.bytes.size();
  auto result = BrotliDecoderDecompress(it->size, it->data, &decoded,
                                        reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
  // A stream that ends short of the recorded size also counts as a failure.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->original_size) return std::nullopt;
  return asset;
}

}  // namespace tallowmere::assets
