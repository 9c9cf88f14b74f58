#include "page_assets/linux/brotli_decode.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace ovrim::page_assets {

std::optional<std::string> decompress(const PageAsset& asset) {
  // One byte more than recorded, so a body that decodes longer than its record is noticed.
  std::string plain(asset.plain_size + 1, '\0');
  std::size_t size = plain.size();
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                              &size, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
  plain.resize(size);
  return plain;
}

}  // namespace ovrim::page_assets
