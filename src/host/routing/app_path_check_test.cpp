/*
 * Runs the path check on an invented machine, where a map says what each text resolves to and two
 * optional strings stand for the system folder and the own program. The ladder test walks a table
 * of inputs through each kind of refusal and success, and also checks whether the disk was asked.
 * The other tests vary the two machine strings and try the two public helpers, same_app_path and
 * versioned_install_root, on their own.
 */
#include "host/routing/app_path_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ovrim::host {
namespace {

using platform::ResolvedPath;

constexpr std::uint32_t kFile = platform::kFileAttributeArchive;
constexpr std::uint32_t kFolder = platform::kFileAttributeDirectory;
constexpr std::uint32_t kReparse = platform::kFileAttributeReparsePoint;
constexpr std::uint32_t kSymlinkTag = 0xA000000C;
constexpr std::uint32_t kMountPointTag = 0xA0000003;
constexpr std::uint32_t kPlainTag = 0x80000017;  // no name-surrogate bit

// A machine of fake paths: what each input text resolves to on disk.
struct FakeMachine {
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, ResolvedPath, std::less<>> disk;
  // The trailing backslash makes the check cut it before comparing, and the unusual drive shows
  // that the folder is read from here and not assumed.
  std::optional<std::string> system_root = "D:\\Sys\\OS\\";
  std::optional<std::string> own = "C:\\Program Files\\OvrimVPN\\quillet.exe";
  // Each path handed to resolve, in order; empty means the check answered before it reached the
  // disk.
  std::vector<std::string> asked;

  void add(std::string path, std::uint32_t attributes, std::uint32_t tag = 0) {
    // The final path gets the "\\?\" prefix, so normalisation has to take it off before the result
    // can equal the expected text.
    add_as(path, "\\\\?\\" + path, attributes, tag);
  }
  void add_as(std::string path, std::string final_path, std::uint32_t attributes,
              std::uint32_t tag = 0) {
    disk[std::move(path)] = ResolvedPath{std::move(final_path), attributes, tag};
  }

  AppPathFacts facts() {
    // The functions hold a pointer to this machine and read its fields when called, so it must
    // outlive the facts.
    return {[this](std::string_view path) -> std::optional<ResolvedPath> {
              asked.emplace_back(path);
              const auto it = disk.find(path);
              if (it == disk.end()) return std::nullopt;
              return it->second;
            },
            [this] { return system_root; }, [this] { return own; }};
  }
};

std::string validated(const common::Result<std::string>& result) {
  // The "=" keeps a stored path from being mistaken for a code word.
  return result ? "=" + *result : result.code();
}

TEST(ValidateAppPath, Ladder) {
  FakeMachine m;
  // The drive part "C:\" is three bytes, so 1021 letters reach the bound exactly and 1022 pass it
  // by one.
  const std::string at_bound = "C:\\" + std::string(1021, 'a');  // 1024 bytes
  const std::string over = "C:\\" + std::string(1022, 'a');      // 1025 bytes
  // Both lead to a short folder, so only the length of the text given decides.
  m.add_as(at_bound, "\\\\?\\C:\\Short", kFolder);
  m.add_as(over, "\\\\?\\C:\\Short", kFolder);
  m.add("C:\\Apps\\Tool\\tool.exe", kFile);
  m.add("C:\\Apps\\Tool\\TOOL2.EXE", kFile);
  m.add("C:\\Apps\\Tool", kFolder);
  m.add("C:\\Apps\\Tool\\notes.exe.txt", kFile);
  m.add("C:\\Apps\\Tool\\lib.dll", kFile);
  m.add("C:\\Apps\\Chat\\app-4.33.1\\chat.exe", kFile);
  // Three near misses follow: "beta" does not start with a digit, "app-" has nothing after the
  // prefix, and ".1" starts with a dot. Each keeps its full path.
  m.add("C:\\Apps\\Chat\\app-beta\\chat.exe", kFile);
  m.add("C:\\Apps\\Chat\\app-\\chat.exe", kFile);
  m.add("C:\\Apps\\Chat\\app-.1\\chat.exe", kFile);
  // The folder above this one is the bare drive, so the versioned path is kept whole.
  m.add("C:\\app-1.2\\x.exe", kFile);
  m.add("C:\\Apps\\Linked", kFolder | kReparse, kSymlinkTag);
  m.add("C:\\Apps\\Mounted", kFolder | kReparse, kMountPointTag);
  // A reparse point without the name-surrogate bit is judged by its kind like any other entry: the
  // folder and the ".exe" pass, the ".txt" does not.
  m.add("C:\\Apps\\Tiered", kFolder | kReparse, kPlainTag);
  m.add("C:\\Apps\\tiered.exe", kFile | kReparse, kPlainTag);
  m.add("C:\\Apps\\tiered.txt", kFile | kReparse, kPlainTag);
  // The stored path comes from the final path, and its drive letter is expected in upper case.
  m.add_as("C:\\Shortcut\\tool.exe", "\\\\?\\c:\\Real\\tool.exe", kFile);
  // The network path and the bare drive have a kind that by_kind accepts, so their refusal comes
  // from normalisation.
  m.add_as("\\\\server\\share\\x.exe", "\\\\?\\UNC\\server\\share\\x.exe", kFile);
  m.add_as("C:\\", "\\\\?\\C:\\", kFolder);
  // This lies outside the machine's system_root, so the expected refusal comes from normalisation
  // and not from the folder comparison.
  m.add("C:\\Windows\\notepad.exe", kFile);
  m.add("D:\\Sys\\OS\\notepad.exe", kFile);
  m.add("D:\\Sys\\OS", kFolder);
  // The parent of the system folder is refused as well, because an exception for it would cover
  // the folder inside; "OSX" below only shares the first letters and passes.
  m.add("D:\\Sys", kFolder);
  m.add("D:\\Sys\\OSX\\tool.exe", kFile);
  m.add("C:\\Program Files\\OvrimVPN\\quillet.exe", kFile);
  m.add("C:\\Program Files\\OvrimVPN", kFolder);
  m.add("C:\\Program Files", kFolder);
  m.add("C:\\Program Files\\OvrimVPN2\\other.exe", kFile);

  struct Case {
    std::string input;
    std::string expected;  // "=" and the stored path, or the code word
    bool touches_disk = true;
  };
  // The padded input is 1029 bytes in UTF-8, with two blanks before and the three bytes of U+3000
  // after, yet it passes because the bound applies to the trimmed text. The missing file under the
  // system folder shows that the disk is asked before the folders are compared.
  const std::vector<Case> cases = {
      {at_bound, "=C:\\Short"},
      {" \t" + at_bound + "\u3000", "=C:\\Short"},
      {over, "unsupportedAppPath", false},
      {"", "unsupportedAppPath", false},
      {" \n ", "unsupportedAppPath", false},
      {"C:\\Apps\\missing.exe", "appNotFound"},
      {"D:\\Sys\\OS\\missing.exe", "appNotFound"},
      {"C:\\Apps\\Tool\\tool.exe", "=C:\\Apps\\Tool\\tool.exe"},
      {"  C:\\Apps\\Tool\\tool.exe  ", "=C:\\Apps\\Tool\\tool.exe"},
      {"C:\\Apps\\Tool\\TOOL2.EXE", "=C:\\Apps\\Tool\\TOOL2.EXE"},
      {"C:\\Apps\\Tool", "=C:\\Apps\\Tool"},
      {"C:\\Apps\\Tool\\notes.exe.txt", "unsupportedAppPath"},
      {"C:\\Apps\\Tool\\lib.dll", "unsupportedAppPath"},
      {"C:\\Apps\\Chat\\app-4.33.1\\chat.exe", "=C:\\Apps\\Chat"},
      {"C:\\Apps\\Chat\\app-beta\\chat.exe", "=C:\\Apps\\Chat\\app-beta\\chat.exe"},
      {"C:\\Apps\\Chat\\app-\\chat.exe", "=C:\\Apps\\Chat\\app-\\chat.exe"},
      {"C:\\Apps\\Chat\\app-.1\\chat.exe", "=C:\\Apps\\Chat\\app-.1\\chat.exe"},
      {"C:\\app-1.2\\x.exe", "=C:\\app-1.2\\x.exe"},
      {"C:\\Apps\\Linked", "unsupportedAppPath"},
      {"C:\\Apps\\Mounted", "unsupportedAppPath"},
      {"C:\\Apps\\Tiered", "=C:\\Apps\\Tiered"},
      {"C:\\Apps\\tiered.exe", "=C:\\Apps\\tiered.exe"},
      {"C:\\Apps\\tiered.txt", "unsupportedAppPath"},
      {"C:\\Shortcut\\tool.exe", "=C:\\Real\\tool.exe"},
      {"\\\\server\\share\\x.exe", "unsupportedAppPath"},
      {"C:\\", "unsupportedAppPath"},
      {"C:\\Windows\\notepad.exe", "systemAppNotAllowed"},
      {"D:\\Sys\\OS\\notepad.exe", "systemAppNotAllowed"},
      {"D:\\Sys\\OS", "systemAppNotAllowed"},
      {"D:\\Sys", "systemAppNotAllowed"},
      {"D:\\Sys\\OSX\\tool.exe", "=D:\\Sys\\OSX\\tool.exe"},
      {"C:\\Program Files\\OvrimVPN\\quillet.exe", "ownAppNotAllowed"},
      {"C:\\Program Files\\OvrimVPN", "ownAppNotAllowed"},
      {"C:\\Program Files", "ownAppNotAllowed"},
      {"C:\\Program Files\\OvrimVPN2\\other.exe", "=C:\\Program Files\\OvrimVPN2\\other.exe"},
  };
  for (const auto& c : cases) {
    // The record is cleared for each case, or an earlier lookup would count for a later one.
    m.asked.clear();
    EXPECT_EQ(validated(validate_app_path(c.input, m.facts())), c.expected) << c.input;
    EXPECT_EQ(!m.asked.empty(), c.touches_disk) << c.input;
  }
}

TEST(ValidateAppPath, SystemFolderVariableAndOwnPathFailures) {
  FakeMachine m;
  m.add("D:\\Sys\\OS\\notepad.exe", kFile);
  m.system_root.reset();  // unset (or not Unicode): the step is skipped
  EXPECT_EQ(validated(validate_app_path("D:\\Sys\\OS\\notepad.exe", m.facts())),
            "=D:\\Sys\\OS\\notepad.exe");

  m.system_root = "d:\\sys\\os";  // compared without letter case
  EXPECT_EQ(validated(validate_app_path("D:\\Sys\\OS\\notepad.exe", m.facts())),
            "systemAppNotAllowed");

  // With no system folder to compare, a refusal below can only come from the own-path step.
  m.system_root.reset();
  // No path at all, a name without a folder, and a folder that does not normalise all refuse the
  // candidate.
  for (const std::optional<std::string>& own :
       {std::optional<std::string>(), std::optional<std::string>("quillet.exe"),
        std::optional<std::string>("relative\\quillet.exe")}) {
    m.own = own;
    EXPECT_EQ(validated(validate_app_path("D:\\Sys\\OS\\notepad.exe", m.facts())),
              "ownAppNotAllowed")
        << own.value_or("(none)");
  }
}

TEST(SameAppPath, MatchesOnlyAtABackslashBoundary) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Pairs are tried in both orders because either path may be the outer one. A lone trailing
  // backslash counts as lying inside, and the Cyrillic pair needs more than ASCII lower-casing.
  const Case cases[] = {
      {"C:\\Apps\\Tool", "C:\\Apps\\Tool", true},
      {"C:\\Apps\\Tool", "c:\\apps\\tool", true},
      {"C:\\Apps\\Tool", "C:\\Apps\\Tool\\tool.exe", true},
      {"C:\\Apps\\Tool\\tool.exe", "C:\\Apps\\Tool", true},
      {"C:\\Apps\\Tool", "C:\\Apps\\Toolbox", false},
      {"C:\\Apps\\Toolbox", "C:\\Apps\\Tool", false},
      {"C:\\Apps\\Tool", "C:\\Apps\\Tool\\", true},
      {"C:\\ПРОГРАММЫ\\Чат", "c:\\программы\\чат\\чат.exe", true},
      {"C:\\Apps", "D:\\Apps", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_app_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(VersionedInstallRoot, OnlyDigitVersionsAboveADrive) {
  struct Case {
    std::string_view path, root;
  };
  // "C:\ab" is longer than a bare drive and is returned, while "C:" is not. "1.2.3b" fails on its
  // last character, and "App-" fails on letter case.
  const Case cases[] = {
      {"C:\\Apps\\Chat\\app-1.2.3\\chat.exe", "C:\\Apps\\Chat"},
      {"C:\\Apps\\Chat\\app-7\\chat.exe", "C:\\Apps\\Chat"},
      {"C:\\Apps\\Chat\\app-1.2.3b\\chat.exe", "C:\\Apps\\Chat\\app-1.2.3b\\chat.exe"},
      {"C:\\Apps\\Chat\\App-1.2\\chat.exe", "C:\\Apps\\Chat\\App-1.2\\chat.exe"},
      {"C:\\Apps\\Chat\\app-\\chat.exe", "C:\\Apps\\Chat\\app-\\chat.exe"},
      {"C:\\ab\\app-1\\x.exe", "C:\\ab"},
      {"C:\\app-1\\x.exe", "C:\\app-1\\x.exe"},
      {"x.exe", "x.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(versioned_install_root(c.path), c.root) << c.path;
}

}  // namespace
}  // namespace ovrim::host
