/*
 * Pins down three things with tables of inputs and results: how one path is normalized, how text
 * is lower-cased, and which whole lists of paths are accepted. A normalizer row holds a single
 * expected string, either a canonical path or the word of a refusal, so one assertion serves both
 * outcomes. The list rows build on the other two groups: an entry has to be in canonical form
 * already, and two entries that differ by case alone count as duplicates. Non-ASCII text is
 * written as UTF-8 byte escapes.
 */
#include "common/apps/app_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/apps/unicode_lower.hpp"

namespace ovrim::app_paths {
namespace {

struct NormalizeCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  std::string input;
  std::string expected;  // canonical path, or the code word
};

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, GivesCanonicalPathOrWord) {
  const auto& c = GetParam();
  const auto result = normalize_app_path(c.input);
  const std::string got = result ? *result : result.code();
  EXPECT_EQ(got, c.expected) << "input: " << c.input;
}

const std::string kU = std::string(kUnsupportedAppPath);
const std::string kS = std::string(kSystemAppNotAllowed);

// "C:\" plus filler up to `total` bytes, the filler made of two-byte characters where possible.
std::string path_of_bytes(std::size_t total) {
  // The drive prefix takes 3 bytes. A total of 1024 leaves 1021, which is 510 two-byte characters
  // and one "x"; 1025 leaves 1022, which is 511 characters and no "x". Both paths are 514
  // characters long, so the two limit rows can differ only if bytes are counted.
  std::string p = "C:\\";
  while (p.size() + 2 <= total) p += "\xC3\xA9";  // U+00E9
  if (p.size() < total) p += "x";
  return p;
}

// Some literals are split because a hex escape swallows every hex digit after it: "\xA0" followed
// directly by "Apps" would take the "A" as well. The sibling rows show that the Windows folder
// must match as a whole component, not as a prefix. The last row is 1025 bytes with its leading
// blank and still passes, so the limit applies to the trimmed path.
INSTANTIATE_TEST_SUITE_P(
    AppPaths, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"plain", "C:\\Tools\\app.exe", "C:\\Tools\\app.exe"},
        NormalizeCase{"slashes_and_blanks", "  C:/Program Files/App/app.exe \t",
                      "C:\\Program Files\\App\\app.exe"},
        NormalizeCase{"lower_drive_keeps_case", "d:\\Games\\MyGame", "D:\\Games\\MyGame"},
        NormalizeCase{"trailing_backslashes", "C:\\Tools\\\\\\", "C:\\Tools"},
        NormalizeCase{"extended_prefix", "\\\\?\\C:\\Tools\\a.exe", "C:\\Tools\\a.exe"},
        NormalizeCase{"extended_unc", "\\\\?\\UNC\\server\\share\\a.exe", kU},
        NormalizeCase{"extended_unc_any_case", "\\\\?\\uNc\\server\\share", kU},
        NormalizeCase{"plain_network_path", "\\\\server\\share\\a.exe", kU},
        NormalizeCase{"drive_root", "C:", kU}, NormalizeCase{"drive_root_backslash", "C:\\", kU},
        NormalizeCase{"relative", "Tools\\a.exe", kU},
        NormalizeCase{"digit_drive", "1:\\Tools", kU},
        NormalizeCase{"doubled_backslash", "C:\\Tools\\\\a.exe", kU},
        NormalizeCase{"dot_component", "C:\\Tools\\.\\a.exe", kU},
        NormalizeCase{"dotdot_component", "C:\\Tools\\..\\a.exe", kU},
        NormalizeCase{"dotdot_last", "C:\\Tools\\..", kU},
        NormalizeCase{"three_dots_is_a_name", "C:\\Tools\\...", "C:\\Tools\\..."},
        NormalizeCase{"windows_folder", "C:\\Windows", kS},
        NormalizeCase{"windows_any_case_other_drive", "e:\\wInDoWs\\System32\\cmd.exe", kS},
        NormalizeCase{"windows_trailing_slash", "C:/WINDOWS/", kS},
        NormalizeCase{"windows_prefix_sibling", "C:\\WindowsApps\\Tool\\t.exe",
                      "C:\\WindowsApps\\Tool\\t.exe"},
        NormalizeCase{"windows_old_sibling", "C:\\Windows.old\\x.exe", "C:\\Windows.old\\x.exe"},
        NormalizeCase{"microsoft_package",
                      "C:\\Program Files\\WindowsApps\\Microsoft.Paint_1\\p.exe", kS},
        NormalizeCase{"microsoft_package_any_case", "D:\\apps\\WINDOWSAPPS\\MICROSOFT.X\\y.exe",
                      kS},
        NormalizeCase{"other_publisher_package",
                      "C:\\Program Files\\WindowsApps\\Vendor.App_1\\a.exe",
                      "C:\\Program Files\\WindowsApps\\Vendor.App_1\\a.exe"},
        NormalizeCase{"empty", "", kU}, NormalizeCase{"white_space_only", " \t\r\n", kU},
        NormalizeCase{"unicode_white_space_trimmed",
                      "\xC2\xA0\xE3\x80\x80"
                      "C:\\Tools\\a.exe\xE2\x80\xA8\xC2\x85",
                      "C:\\Tools\\a.exe"},
        NormalizeCase{"inner_nbsp_kept",
                      "C:\\My\xC2\xA0"
                      "Apps\\a.exe",
                      "C:\\My\xC2\xA0"
                      "Apps\\a.exe"},
        NormalizeCase{"tab_inside", "C:\\Tools\\a\tb.exe", kU},
        NormalizeCase{"del_inside", "C:\\Tools\\a\x7F.exe", kU},
        NormalizeCase{"c1_control_inside", "C:\\Tools\\a\xC2\x9B.exe", kU},
        NormalizeCase{"nel_inside",
                      "C:\\Tools\\a\xC2\x85"
                      "b.exe",
                      kU},
        NormalizeCase{"malformed_utf8", "C:\\Tools\\\xC3(", kU},
        NormalizeCase{"bytes_1024", path_of_bytes(1024), path_of_bytes(1024)},
        NormalizeCase{"bytes_1025", path_of_bytes(1025), kU},
        NormalizeCase{"bytes_1025_before_trim", std::string(" ").append(path_of_bytes(1024)),
                      path_of_bytes(1024)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnicodeLower, FullMappingWithFinalSigma) {
  EXPECT_EQ(*to_unicode_lower("C:\\\xC3\x89T\xC3\x89"), "c:\\\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(*to_unicode_lower("\xCE\x91\xCE\xA3"), "\xCE\xB1\xCF\x82");            // ΑΣ -> ας
  // With a cased letter after it, the same sigma takes the ordinary small form.
  EXPECT_EQ(*to_unicode_lower("\xCE\x91\xCE\xA3\xCE\x91"), "\xCE\xB1\xCF\x83\xCE\xB1");  // ασα
  EXPECT_EQ(*to_unicode_lower("\xCE\xA3"), "\xCF\x83");   // a lone sigma is not final
  EXPECT_EQ(*to_unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot
  EXPECT_EQ(*to_unicode_lower("\xE2\x84\xAA"), "k");      // Kelvin sign
  EXPECT_EQ(*to_unicode_lower("\xD0\x90\xF0\x90\x90\x80"), "\xD0\xB0\xF0\x90\x90\xA8");  // А, 𐐀
  // These bytes have the right shape for three-byte UTF-8 and decode to U+D800, so it takes the
  // surrogate check to refuse them.
  EXPECT_FALSE(to_unicode_lower("\xED\xA0\x80"));  // an encoded surrogate
}

// The paths are canonical and differ by their index, which leaves the length of the list as the
// one reason to refuse it.
std::vector<std::string> numbered_paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("C:\\Apps\\app" + std::to_string(i) + ".exe");
  return out;
}

TEST(CheckAppPathList, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    bool expected;
  };
  // The four rows about form and system paths hold one entry each, so a duplicate cannot be what
  // refuses them. The final sigma row depends on the full mapping: it turns the capital pair into
  // the second path, while the simple mapping would end in the ordinary small sigma and miss the
  // match.
  const Case cases[] = {
      {"empty", {}, true},
      {"64_unique", numbered_paths(64), true},
      {"65", numbered_paths(65), false},
      {"ascii_case_duplicate", {"C:\\Apps\\A.exe", "C:\\apps\\a.EXE"}, false},
      {"unicode_case_duplicate",
       {"C:\\\xC3\x89t\xC3\xA9\\a.exe", "C:\\\xC3\xA9T\xC3\x89\\a.exe"},
       false},
      {"cyrillic_case_duplicate", {"C:\\\xD0\x90\\a.exe", "C:\\\xD0\xB0\\a.exe"}, false},
      {"final_sigma_duplicate", {"C:\\\xCE\x91\xCE\xA3", "C:\\\xCE\xB1\xCF\x82"}, false},
      {"exact_duplicate", {"C:\\A.exe", "C:\\A.exe"}, false},
      {"lower_drive_not_canonical", {"c:\\Apps\\a.exe"}, false},
      {"slash_not_canonical", {"C:/Apps/a.exe"}, false},
      {"blank_not_canonical", {" C:\\Apps\\a.exe"}, false},
      {"system_path", {"C:\\Windows\\notepad.exe"}, false},
      {"different_paths", {"C:\\Apps\\a.exe", "D:\\Apps\\a.exe", "C:\\Apps\\b.exe"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_app_path_list(c.list), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ovrim::app_paths
