#pragma once
// Decompression of the compiled page assets with the system's brotli decoder.

#include <optional>
#include <string>

#include "page_assets/page_assets.hpp"

namespace ovrim::page_assets {

// The plain bytes, or nullopt when the body is not a valid brotli stream of the recorded size.
std::optional<std::string> decompress(const PageAsset& asset);

}  // namespace ovrim::page_assets
