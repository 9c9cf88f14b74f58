/*
 * Checks the app list from single entries up to whole files. Small builders write the JSON text,
 * which then goes through the same parse and read functions that production callers use. Tables
 * pair each input with its expected result, and an empty optional stands for a refusal. The limits
 * on entry bytes, entry count and file bytes are each tried at the last accepted value and one
 * past it. The final test ties the digest to the one computed on the connection side.
 */
#include "routing_core/apps/app_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connection/rules/rule_sets.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::routing_core {
namespace {

// Puts all entries into one rule. Backslashes and quotes are escaped so that the parsed strings
// equal the given ones; other characters are copied, so control characters would yield invalid
// JSON.
std::string apps_file(const std::vector<std::string>& entries) {
  std::string text = R"({"rules":[{"process_path":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"";
    for (const char c : entries[i]) {
      if (c == '\\' || c == '"') text += '\\';
      text += c;
    }
    text += "\"";
  }
  return text + R"(]}],"version":3})";
}

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  // The running number keeps the paths distinct after lower-casing, so n raw entries count as n
  // towards the cap.
  for (std::size_t i = 0; i < n; ++i) out.push_back("C:\\Apps\\app" + std::to_string(i) + ".exe");
  return out;
}

TEST(AppList, EntriesAreNormalisedOrRefused) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"C:/Program Files/App/App.EXE", "c:\\program files\\app\\app.exe"},
      {"D:\\Games", "d:\\games"},
      {"c:\\a", "c:\\a"},  // four bytes: the shortest entry
      {"\\\\server\\share\\app.exe", std::nullopt},
      {"app.exe", std::nullopt},
      {"C:\\Apps\\", std::nullopt},
      {"C:\\Apps\\..\\Windows\\x.exe", std::nullopt},
      {"C:\\Apps\\..hidden\\x.exe", std::nullopt},
      {"C:\\Apps\\.\\x.exe", std::nullopt},
      {"1:\\Apps\\x.exe", std::nullopt},
      {"C:\\Apps\\a\tb.exe", std::nullopt},
      {"C:\\Apps\\a\x7f.exe", std::nullopt},
      {"C:", std::nullopt},
      {"C:x\\y", std::nullopt},
      {"", std::nullopt},
      {"C:\\Apps\\\xff.exe", std::nullopt},  // not UTF-8
  };
  for (const auto& [raw, expected] : cases) {
    // The raw text is printed on failure because the loop gives no other hint of which row broke.
    EXPECT_EQ(app_entry(raw), expected) << raw;
  }
  // The drive prefix takes 3 bytes and the letters 1021, which makes exactly 1024. One more letter
  // gives 1025 and is refused before any normalisation.
  const std::string longest = "C:\\" + std::string(kMaxAppEntryBytes - 3, 'a');
  EXPECT_TRUE(app_entry(longest));
  EXPECT_FALSE(app_entry(longest + "a"));
}

TEST(AppList, CaseIsFoldedPerCodePoint) {
  // Capital sigma, dotted capital I and a Cyrillic capital each map to one lower-case code point.
  EXPECT_EQ(app_entry("C:\\ΣΟΦΙΑ\\İ\\ПРОГРАММА.exe"), "c:\\σοφια\\i\\программа.exe");
  // The entry is normalised beforehand while the image path is passed raw, with forward slashes
  // and mixed case, because the matcher normalises that side itself.
  EXPECT_TRUE(app_path_matches(*app_entry("C:\\Äpfel\\Ünd.exe"), "c:/äPFEL/üND.EXE"));
  EXPECT_TRUE(app_path_matches(*app_entry("C:\\ΣΟΦΙΑ"), "C:\\σοφια\\run.exe"));
}

TEST(AppList, FoldersMatchWhatLiesBelowThem) {
  const std::string folder = *app_entry("C:\\Program Files\\Browser");
  const std::string exe = *app_entry("C:\\Tools\\run.exe");
  // The near misses fix the boundaries: a folder does not match itself or a sibling that shares
  // its prefix, and an ".exe" entry matches neither a path below it nor a longer name.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {folder, "C:\\Program Files\\Browser\\browser.exe", true},
      {folder, "c:/PROGRAM FILES/browser/sub/helper.exe", true},
      {folder, "C:\\Program Files\\Browser", false},
      {folder, "C:\\Program Files\\BrowserBeta\\browser.exe", false},
      {exe, "C:\\TOOLS\\RUN.EXE", true},
      {exe, "C:\\Tools\\run.exe\\x", false},
      {exe, "C:\\Tools\\run.exe2", false},
  };
  for (const auto& [entry, path, expected] : cases) {
    EXPECT_EQ(app_path_matches(entry, path), expected) << entry << " / " << path;
  }
}

TEST(AppList, EntryCountsAreBounded) {
  auto at_cap = parse_app_list(apps_file(numbered(kMaxAppEntries)));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->entries.size(), kMaxAppEntries);
  // These 65 paths are all distinct, so the last one finds the list full and the whole file is
  // refused.
  EXPECT_FALSE(parse_app_list(apps_file(numbered(kMaxAppEntries + 1))));
  // 65 raw entries, one of them the first written another way: 64 distinct ones.
  auto raw = numbered(kMaxAppEntries);
  raw.push_back("c:/APPS/APP0.EXE");
  auto folded = parse_app_list(apps_file(raw));
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->entries.size(), kMaxAppEntries);
  // The first spelling keeps its place and the later duplicate is dropped, so the front entry is
  // still app0.
  EXPECT_EQ(folded->entries.front(), "c:\\apps\\app0.exe");
  // One invalid entry refuses the whole file.
  raw.back() = "relative\\app.exe";
  EXPECT_FALSE(parse_app_list(apps_file(raw)));
}

// A number is the expected count of entries and an empty optional means the parse must fail.
// Unknown keys and rules without process paths are tolerated, but a value of the wrong type is
// not.
TEST(AppList, ShapesOfTheFile) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {R"({"rules":[],"version":3})", 0},
      {R"({"version":3})", 0},
      {R"({"rules":null})", 0},
      {R"({"rules":[{"process_path":null},{"domain":["x.org"]}]})", 0},
      {R"({"rules":[{"process_path":["C:\\a.exe"]},{"process_path":["C:\\b"]}],"x":1})", 2},
      {R"({"rules":{}})", std::nullopt},
      {R"({"rules":[1]})", std::nullopt},
      {R"({"rules":[{"process_path":"C:\\a.exe"}]})", std::nullopt},
      {R"({"rules":[{"process_path":[7]}]})", std::nullopt},
      {R"([])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto list = parse_app_list(text);
    // An assertion rather than an expectation, because the next step reads the list and must not
    // run on an error.
    ASSERT_EQ(list.ok(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(list->entries.size(), *expected) << text;
    }
  }
}

TEST(AppList, FileAtItsByteCapIsReadAndOneMoreIsNot) {
  platform::testing::TempFolder folder;
  auto write = [&folder](std::size_t size) {
    std::string text = R"({"rules":[{"process_path":["C:\\Apps\\a.exe"]}],"pad":")";
    const std::string tail = "\"}";
    // The filler brings the file to exactly the requested size: what remains after the opening
    // text and the two-byte tail is filled with "x". The size must therefore be at least as large
    // as those two together.
    text.append(size - text.size() - tail.size(), 'x').append(tail);
    const auto path = folder.path() / "apps.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  };
  // The padding sits in a key the parser ignores, so the file at the cap still yields its one
  // entry. This shows that size alone decides the next case.
  const auto at_cap = read_app_list(write(kMaxAppListFileBytes));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->entries.size(), 1u);
  EXPECT_FALSE(read_app_list(write(kMaxAppListFileBytes + 1)));
  EXPECT_FALSE(read_app_list(folder.path() / "missing.json"));
}

// Both sides must hash identical bytes, or a loaded list could not be recognised by its digest.
// The policy is tried with country routing off and on; the two apps appear in the text only when
// it is on.
TEST(AppList, DigestIsTheServicesDigestOfTheSameBytes) {
  for (const bool routing : {false, true}) {
    pipe::RoutingPolicy policy;
    policy.country_routing = routing;
    policy.apps = {"C:\\Program Files\\App\\app.exe", "D:\\Games"};
    const auto text = connection::build_apps_rule_set(policy);
    ASSERT_TRUE(text);
    const auto list = parse_app_list(*text);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->digest, *connection::apps_rule_digest(policy));
    EXPECT_EQ(list->entries.size(), routing ? 2u : 0u);
  }
  // Fixed bytes, fixed digest: the SHA-256 of the empty rule set.
  EXPECT_EQ(parse_app_list(R"({"rules":[],"version":3})")->digest,
            "3dde067b4794b54bd097362f368dd559db9464cb6b9cf23dac3ff77ff57808d2");
}

}  // namespace
}  // namespace ovrim::routing_core
