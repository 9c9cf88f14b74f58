// The command-line installer against the registry stand-in of a simulated machine root: what the
// user path and the remembered entry hold before and after, as raw value files.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cli/cli_installer.hpp"
#include "cli/testing/test_files.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/machine_root.hpp"
#include "platform/utf8_text.hpp"

namespace ovrim::cli {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

using testing::read_file;

// The value file's bytes: type and then the UTF-16 text with its NUL.
std::string value_bytes(std::uint32_t type, std::string_view text, bool with_nul = true) {
  std::string bytes = {static_cast<char>(type), 0, 0, 0};
  std::u16string units = *platform::utf8_to_utf16(text);
  if (with_nul) units.push_back(u'\0');
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// One simulated user with a program folder, and the raw value files the installer reads and
// writes. The callbacks in `setup` capture `this`, so an Installer must not be copied or moved.
struct Installer {
  // Stays the first member: the paths below are built from it, and members are initialised in
  // declaration order.
  platform::testing::MachineRoot root;
  fs::path hive = root.path() / "registry" / "HKEY_CURRENT_USER" /
                  platform::linux_impl::sid_text_for_uid(::getuid());
  fs::path path_file = hive / "Environment" / "Path.value";
  fs::path entry_file = hive / "Software" / "OvrimVPN" / "Agent" / "PathEntry.value";
  fs::path profile = platform::known_folder_path(platform::KnownFolder::kProfile).value();
  fs::path folder = root.path() / "Program Files" / "OvrimVPN";
  fs::path exe = folder / "ovrim.exe";
  std::string entry = platform::path_text(folder);
  // The callbacks read the members when called, not when built. The last one reports no Codex
  // home, which is why `report` expects the codex skill under the profile's .agents folder.
  CliInstallSetup setup{[this]() -> common::Result<fs::path> { return profile; },
                        [this]() -> common::Result<fs::path> { return exe; },
                        []() -> std::optional<fs::path> { return std::nullopt; }};

  Installer() {
    fs::create_directories(folder);
    // Any content will do, but the file has to exist: without it install answers cli_unavailable.
    std::ofstream(exe) << "exe";
  }

  // Replaces the whole file, so one test can plant the same value twice.
  void plant(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Planted as type 1 while the installer writes type 2, so the type in the file shows whether the
  // installer has rewritten the path.
  void plant_path(std::string_view text) { plant(path_file, value_bytes(kRegSzType, text)); }
  void plant_entry(std::string_view text) { plant(entry_file, value_bytes(2, text)); }

  // Folds success and failure into one string, so a single comparison covers both the report and
  // the error code.
  std::string run(std::string_view action) {
    const auto answer = install_cli(setup, action);
    return answer ? testing::sorted_json(*answer) : "error:" + answer.code();
  }
  std::string path() const { return read_file(path_file); }
  std::string remembered() const { return read_file(entry_file); }
  std::string broadcasts() const { return read_file(root.path() / "shell" / "settingchange.txt"); }
  std::string state() const {
    return read_file(profile / "AppData" / "Local" / "OvrimVPN" / "agent-cli.json");
  }
  // Keys stand in sorted order to match `sorted_json`. The paths go in without JSON escaping, so
  // they must hold no quotes or backslashes.
  std::string report(bool installed) const {
    const std::string home = platform::path_text(profile);
    return R"({"cliInstalled":)" + std::string(installed ? "true" : "false") +
           R"(,"executable":")" + platform::path_text(exe) + R"(","skills":[{"path":")" + home +
           R"(/.agents/skills/ovrimvpn","status":"not_installed","target":"codex"},{"path":")" +
           home + R"(/.claude/skills/ovrimvpn","status":"not_installed","target":"claude"}]})";
  }

  static constexpr std::uint32_t kRegSzType = 1;
};

TEST(CliInstallerLinux, InstallAppendsTheFolderOnce) {
  Installer fresh;
  EXPECT_EQ(fresh.run("install"), fresh.report(true));
  EXPECT_EQ(fresh.path(), value_bytes(2, fresh.entry));
  EXPECT_EQ(fresh.remembered(), value_bytes(2, fresh.entry));
  EXPECT_EQ(fresh.broadcasts(), "Environment\n");
  EXPECT_EQ(fresh.state(), R"({"enabled":true})");
  // Again: the folder is on the path, nothing changes, the broadcast and the state file repeat.
  EXPECT_EQ(fresh.run("install"), fresh.report(true));
  EXPECT_EQ(fresh.path(), value_bytes(2, fresh.entry));
  EXPECT_EQ(fresh.broadcasts(), "Environment\nEnvironment\n");

  // The trailing semicolons shrink to the one separator before the new folder, and %USERPROFILE%
  // stays unexpanded.
  Installer trailing;
  trailing.plant_path("%USERPROFILE%\\bin;C:\\x;;");
  EXPECT_EQ(trailing.run("install"), trailing.report(true));
  EXPECT_EQ(trailing.path(), value_bytes(2, "%USERPROFILE%\\bin;C:\\x;" + trailing.entry));

  // With nothing but semicolons the same rule leaves ";" and the folder, so the path starts with
  // an empty item.
  Installer only_semicolons;
  only_semicolons.plant_path(";;");
  only_semicolons.run("install");
  EXPECT_EQ(only_semicolons.path(), value_bytes(2, ";" + only_semicolons.entry));
}

TEST(CliInstallerLinux, EntriesItDidNotAddAreLeftAlone) {
  Installer h;
  std::string upper = h.entry;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The middle item is the program folder in capitals, in quotes and with blanks outside them. It
  // still counts as present, so install adds nothing and remembers nothing.
  const std::string user_path = "A; \"" + upper + "\" ;B";
  h.plant_path(user_path);
  EXPECT_EQ(h.run("install"), h.report(true));
  EXPECT_EQ(h.path(), value_bytes(1, user_path));  // untouched, not even retyped
  EXPECT_FALSE(fs::exists(h.entry_file));
  // With no remembered entry, remove leaves the folder on the path, and the report therefore still
  // says installed. The state file and the broadcast follow all the same.
  EXPECT_EQ(h.run("remove"), h.report(true));
  EXPECT_EQ(h.path(), value_bytes(1, user_path));
  EXPECT_EQ(h.state(), R"({"enabled":false})");
  EXPECT_EQ(h.broadcasts(), "Environment\nEnvironment\n");

  Installer other;
  other.plant_path("A;B");
  // Remove acts on the path only when the remembered entry names this program's folder. Here it
  // names another one, so both values stay and only the enabled state changes.
  other.plant_entry("C:\\Elsewhere\\OvrimVPN");
  EXPECT_EQ(other.run("remove"), other.report(false));
  EXPECT_EQ(other.path(), value_bytes(1, "A;B"));
  EXPECT_EQ(other.remembered(), value_bytes(2, "C:\\Elsewhere\\OvrimVPN"));
  EXPECT_EQ(other.state(), R"({"enabled":false})");
}

TEST(CliInstallerLinux, AnotherRememberedFolderIsAConflict) {
  Installer h;
  h.plant_path("A;B");
  h.plant_entry("C:\\Elsewhere\\OvrimVPN");
  EXPECT_EQ(h.run("install"), "error:cli_conflict");
  EXPECT_EQ(h.path(), value_bytes(1, "A;B"));
  EXPECT_EQ(h.remembered(), value_bytes(2, "C:\\Elsewhere\\OvrimVPN"));
  // Neither the broadcast log nor the state file exists, so the conflict is found before install
  // has any effect.
  EXPECT_FALSE(fs::exists(h.root.path() / "shell" / "settingchange.txt"));
  EXPECT_FALSE(fs::exists(h.profile / "AppData" / "Local" / "OvrimVPN" / "agent-cli.json"));

  // The remembered folder is this one, in other letter case, but the user took it off the path.
  Installer again;
  again.plant_path("A");
  std::string lower = again.entry;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  again.plant_entry(lower);
  EXPECT_EQ(again.run("install"), again.report(true));
  EXPECT_EQ(again.path(), value_bytes(2, "A;" + again.entry));
  // The entry is rewritten in the folder's own spelling, replacing the lower-case text.
  EXPECT_EQ(again.remembered(), value_bytes(2, again.entry));
}

TEST(CliInstallerLinux, RemoveTakesEveryCopyAndKeepsTheRest) {
  Installer h;
  // The items are "A", an empty one, the folder, " C " and the quoted folder. Both folder items
  // go, while the empty item and the blanks around C survive, which gives "A;; C ".
  h.plant_path("A;;" + h.entry + "; C ;\"" + h.entry + "\"");
  h.plant_entry(h.entry);
  EXPECT_EQ(h.run("remove"), h.report(false));
  EXPECT_EQ(h.path(), value_bytes(2, "A;; C "));
  // The remembered value is emptied, not deleted: its file still holds the type and a lone NUL.
  EXPECT_EQ(h.remembered(), value_bytes(2, ""));
  EXPECT_EQ(h.state(), R"({"enabled":false})");

  // The remembered entry is compared as read: padded, it is not this folder's.
  Installer padded;
  padded.plant_path("A;" + padded.entry);
  padded.plant_entry(" " + padded.entry);
  // Blanks are ignored around path items but not here, so the folder stays on the path and the
  // report still says installed.
  EXPECT_EQ(padded.run("remove"), padded.report(true));
  EXPECT_EQ(padded.path(), value_bytes(1, "A;" + padded.entry));
}

TEST(CliInstallerLinux, RegistryTextBounds) {
  Installer h;
  // 65535 units and the NUL: 131072 bytes, accepted.
  h.plant(h.path_file, value_bytes(1, std::string(65535, 'p')));
  // The four type bytes do not count towards the bound.
  ASSERT_EQ(std::filesystem::file_size(h.path_file) - 4, kMaxRegistryTextBytes);
  const auto at_bound = read_user_registry_text(kEnvironmentKey, kUserPathValue);
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(*at_bound, std::string(65535, 'p'));
  // Written back longer than the bound, the path can no longer be read: not reported installed.
  EXPECT_EQ(h.run("install"), h.report(false));
  EXPECT_EQ(h.path(), value_bytes(2, std::string(65535, 'p') + ";" + h.entry));

  Installer over;
  // One byte more, 131073 in all, is over the bound. Install then stops at reading the path,
  // before it remembers an entry.
  over.plant(over.path_file, value_bytes(1, std::string(65535, 'p')) + "q");
  EXPECT_EQ(read_user_registry_text(kEnvironmentKey, kUserPathValue).code(), "storage_unavailable");
  EXPECT_EQ(over.run("install"), "error:storage_unavailable");
  EXPECT_FALSE(fs::exists(over.entry_file));

  // The first value below is 14 bytes: four of type, then the units A, D800, B and two NULs. The
  // literals are split before "B" because a hex escape would otherwise swallow it as another
  // digit, and the explicit length keeps the embedded NULs.
  Installer odd;
  // An unpaired surrogate becomes U+FFFD; trailing NULs go; a DWORD is not text.
  odd.plant(odd.path_file, std::string("\x02\0\0\0A\0\x00\xD8"
                                       "B\0\0\0\0\0",
                                       14));
  EXPECT_EQ(*read_user_registry_text(kEnvironmentKey, kUserPathValue),
            "A\xEF\xBF\xBD"
            "B");
  odd.plant(odd.path_file, std::string("\x04\0\0\0\x01\0\0\0", 8));
  EXPECT_EQ(odd.run("install"), "error:storage_unavailable");
  // The entry was never written, and a missing value reads as empty text, not as an error.
  EXPECT_EQ(*read_user_registry_text(kAgentKey, kPathEntryValue), "");
}

TEST(CliInstallerLinux, ExecutableAndActionChecks) {
  Installer h;
  fs::remove(h.exe);
  EXPECT_EQ(h.run("install"), "error:cli_unavailable");
  // Remove does not need the program file, so it still works after the program is gone.
  EXPECT_EQ(h.run("remove"), h.report(false));
  EXPECT_EQ(h.run("toggle"), "error:invalid_arguments");
  h.setup.profile_folder = []() -> common::Result<fs::path> {
    return common::make_error("storageUnavailable");
  };
  // The callback's own code is replaced by home_unavailable. The program file is still missing
  // here, so the profile is checked before the executable.
  EXPECT_EQ(h.run("install"), "error:home_unavailable");
}

}  // namespace
}  // namespace ovrim::cli
