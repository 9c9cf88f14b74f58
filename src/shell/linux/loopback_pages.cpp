/*
 * Walks the compiled asset table in order, decoding each entry and deriving its content type from
 * its path; the first entry that fails ends the walk, so no partial list is returned.
 */
#include "shell/linux/loopback_pages.hpp"

#include "page_assets/linux/brotli_decode.hpp"
#include "page_assets/page_assets.hpp"

namespace ovrim::shell::loopback {

common::Result<std::vector<Asset>> compiled_page_assets() {
  std::vector<Asset> assets;
  for (const auto& asset : page_assets::compiled_assets()) {
    auto body = page_assets::decompress(asset);
    if (!body) return common::make_error("pagesUnavailable", "a compiled page does not decode");
    const std::string path(asset.path);
    assets.push_back({path, content_type_for(path), std::move(*body)});
  }
  return assets;
}

}  // namespace ovrim::shell::loopback
