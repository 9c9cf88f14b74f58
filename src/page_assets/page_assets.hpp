#pragma once
// The desktop pages compiled into the program: each asset is a path and a brotli-compressed body
// (RFC 7932), decompressed when it is served.

#include <cstddef>
#include <span>
#include <string_view>

namespace ovrim::page_assets {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js"
  std::span<const unsigned char> compressed;
  std::size_t plain_size;
};

// The table the build generated from pages/, sorted by path.
std::span<const PageAsset> compiled_assets();

// The asset with exactly this path, or nullptr.
const PageAsset* find_asset(std::string_view path);

}  // namespace ovrim::page_assets
