/*
 * Finds a compiled asset by exact path with a binary search, so the table must be sorted by the
 * same string comparison.
 */
#include "page_assets/page_assets.hpp"

#include <algorithm>

namespace ovrim::page_assets {

const PageAsset* find_asset(std::string_view path) {
  const auto table = compiled_assets();
  const auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const PageAsset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace ovrim::page_assets
