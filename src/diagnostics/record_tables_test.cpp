/*
 * Checks the compiled vocabularies against a sectioned text fixture and pins how exact the lookups
 * are. The fixture reader returns one word list per heading, and the first test compares these
 * with the tables, order included. The other tests go through the lookup functions themselves and
 * through the asset rule at its length and character limits.
 */
#include "diagnostics/record_tables.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ovrim::diagnostics::record_tables_test {
namespace {

// The tables as the fixture file lists them, by heading.
std::map<std::string, std::vector<std::string>> fixture_tables() {
  // Without this variable the map stays empty, and the ASSERT in the first test stops it before
  // at() could throw on a missing heading.
  const char* source = std::getenv("OVRIM_SOURCE_DIR");
  std::map<std::string, std::vector<std::string>> tables;
  if (source == nullptr) return tables;
  std::ifstream in(std::string(source) + "/src/diagnostics/testdata/record_tables.txt");
  std::string line;
  std::string heading;
  while (std::getline(in, line)) {
    // Blank lines are skipped first because front() and back() below need a non-empty string.
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // "[events]" has 8 characters, so substr(1, 6) leaves "events".
      heading = line.substr(1, line.size() - 2);
      continue;
    }
    tables[heading].push_back(line);
  }
  return tables;
}

std::vector<std::string> as_strings(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

TEST(RecordTablesTest, TablesMatchTheFixtureWordForWord) {
  const auto tables = fixture_tables();
  ASSERT_FALSE(tables.empty()) << "fixture file not found";
  EXPECT_EQ(as_strings(event_names()), tables.at("events"));
  EXPECT_EQ(as_strings(token_words()), tables.at("tokens"));
  EXPECT_EQ(as_strings(backend_names()), tables.at("backends"));
  EXPECT_EQ(as_strings(component_names()), tables.at("components"));
  EXPECT_EQ(event_names().size(), 36u);
  EXPECT_EQ(token_words().size(), 307u);
}

TEST(RecordTablesTest, EveryWordIsFoundAndLookupsAreExact) {
  for (auto word : event_names()) EXPECT_TRUE(is_event_name(word)) << word;
  for (auto word : token_words()) EXPECT_TRUE(is_token_word(word)) << word;
  EXPECT_TRUE(is_token_word(kFrameworkReadyStage));
  EXPECT_FALSE(is_event_name("Heartbeat"));
  // A trailing space is enough to miss, since nothing is trimmed before the comparison.
  EXPECT_FALSE(is_event_name("heartbeat "));
  EXPECT_FALSE(is_token_word("CoreStart"));
  EXPECT_FALSE(is_token_word(""));
  EXPECT_EQ(allowed_backend("wireguard-nt"), "wireguard-nt");
  EXPECT_EQ(allowed_backend("wireguard-engine"), "wireguard-engine");
  // The shared beginning of two allowed names is not itself a name, so it falls back to "unknown".
  EXPECT_EQ(allowed_backend("wireguard"), "unknown");
}

TEST(RecordTablesTest, AssetRuleAtItsBounds) {
  // 6 bytes of "index-", 70 letters and 3 bytes of ".js" make 79.
  const std::string longest = "index-" + std::string(70, 'a') + ".js";  // 79 bytes
  ASSERT_EQ(longest.size(), kMaxAssetBytes);
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"index-.js", true},
      {"index-AbC_9-x.y.js", true},
      {longest, true},
      {"index-" + std::string(71, 'a') + ".js", false},  // 80 bytes
      {"index.js", false},
      {"main-abc.js", false},
      {"index-a/b.js", false},
      {"index-a\\b.js", false},
      {"index-abc.js.map", false},
      {"Index-abc.js", false},
      {"index-ab c.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_asset(c.name).has_value(), c.kept) << c.name;
}

}  // namespace
}  // namespace ovrim::diagnostics::record_tables_test
