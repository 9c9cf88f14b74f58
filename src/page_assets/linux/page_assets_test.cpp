// The compiled asset table: every body decodes to its recorded size, the document names exactly one
// module and one stylesheet that the table holds, and everything the bundle refers to is in the
// table.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "page_assets/linux/brotli_decode.hpp"
#include "page_assets/page_assets.hpp"

namespace ovrim::page_assets {
namespace {

// An unknown path and a body that fails to decode both come back empty, so a caller that needs the
// content has to check for that.
std::string plain(std::string_view path) {
  const PageAsset* asset = find_asset(path);
  if (asset == nullptr) return {};
  return decompress(*asset).value_or(std::string());
}

TEST(PageAssets, EveryBodyDecodesToItsRecordedSizeAndPathsAreSortedAndUnique) {
  const auto table = compiled_assets();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto body = decompress(table[i]);
    ASSERT_TRUE(body.has_value()) << table[i].path;
    EXPECT_EQ(body->size(), table[i].plain_size) << table[i].path;
    // Data that does not compress can come out slightly larger than it went in, hence the slack: a
    // plain body of 100 bytes may take up to 163.
    EXPECT_LT(table[i].compressed.size(), table[i].plain_size + 64) << table[i].path;
    EXPECT_TRUE(seen.insert(table[i].path).second) << table[i].path;
    // Strictly ascending order is what the binary search in find_asset depends on; the first entry
    // has no predecessor to compare with.
    if (i > 0) {
      EXPECT_LT(table[i - 1].path, table[i].path);
    }
  }
}

TEST(PageAssets, TheDocumentNamesOneModuleAndOneStylesheetOfTheTable) {
  const std::string html = plain("/index.html");
  ASSERT_FALSE(html.empty());
  EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Ovrim VPN</title>"), std::string::npos);
  EXPECT_NE(html.find("<body><div id=\"app\"></div></body>"), std::string::npos);
  const std::regex script(R"re(<script type="module" src="(/assets/index-[A-Z0-9]+\.js)")re");
  const std::regex style(R"re(<link rel="stylesheet" href="(/assets/index-[A-Z0-9]+\.css)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, script));
  // Group 1 is the bare path. It is read before the next search, which overwrites the match.
  EXPECT_NE(find_asset(m[1].str()), nullptr);
  ASSERT_TRUE(std::regex_search(html, m, style));
  EXPECT_NE(find_asset(m[1].str()), nullptr);
  EXPECT_EQ(find_asset("/assets/missing.js"), nullptr);
  EXPECT_EQ(find_asset(""), nullptr);
}

TEST(PageAssets, EveryAssetTheBundleRefersToIsInTheTable) {
  std::string bundle;
  for (const auto& asset : compiled_assets()) {
    if (asset.path.ends_with(".js") || asset.path.ends_with(".css")) bundle += plain(asset.path);
  }
  // Matches names ending in a dash, exactly eight capitals or digits and a known extension, such
  // as "/assets/logo-AB12CD34.svg".
  const std::regex ref(R"re(/assets/[A-Za-z0-9_.-]+-[A-Z0-9]{8}\.(woff2|svg|png|css|js))re");
  int refs = 0;
  for (auto it = std::sregex_iterator(bundle.begin(), bundle.end(), ref);
       it != std::sregex_iterator(); ++it) {
    ++refs;
    EXPECT_NE(find_asset(it->str()), nullptr) << it->str();
  }
  // Without this, a pattern that matched nothing would let the loop above pass without checking a
  // single path.
  EXPECT_GT(refs, 0);
}

TEST(PageAssets, ACorruptOrMisrecordedBodyIsRefused) {
  const PageAsset* doc = find_asset("/index.html");
  ASSERT_NE(doc, nullptr);
  PageAsset shorter = *doc;
  // For a real size of 500 the record now says 499. The buffer of 500 still fits the whole body,
  // so decoding succeeds and the size comparison refuses it.
  shorter.plain_size -= 1;
  EXPECT_FALSE(decompress(shorter).has_value());
  PageAsset longer = *doc;
  longer.plain_size += 1;
  EXPECT_FALSE(decompress(longer).has_value());
  PageAsset cut = *doc;
  // Half a stream ends before its final block, so the decoder itself does not report success.
  cut.compressed = cut.compressed.first(cut.compressed.size() / 2);
  EXPECT_FALSE(decompress(cut).has_value());
}

}  // namespace
}  // namespace ovrim::page_assets
