/*
 * Drives install_skill through its status, install and remove verbs and compares both the answer
 * and the bytes left on disk. Each scenario gets a SkillHome, a throwaway profile whose run()
 * turns success or failure into one string that can be compared with expected(). Where a call must
 * be refused, tree() is taken before and after it, so a partial write or deletion shows up as a
 * difference. The tests cover the receipt format, the judging of damaged installations, updates,
 * legacy folders, removal and the order in which bad input is reported.
 */
#include "cli/skill_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/skill_command.hpp"
#include "cli/testing/test_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::cli {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

using testing::read_file;
using testing::write_file;

// Every entry below `root` (links not followed) with its bytes, for "nothing was touched" checks.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are relative paths with forward slashes, so the same expectations hold on Windows and
  // Linux.
  std::map<std::string, std::string> entries;
  // A missing root gives an empty map instead of an exception from the iterator, which lets a test
  // ask for the tree of a folder that was never made.
  if (!fs::exists(fs::symlink_status(root))) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto relative = fs::relative(it->path(), root).generic_string();
    // Links must be asked about first: is_directory follows them, so a link to a folder would
    // otherwise be recorded as a plain folder and its target would be lost.
    if (it->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "<dir>";
    } else {
      entries[relative] = read_file(it->path());
    }
  }
  return entries;
}

// The order of the fields matters, because home and exe are initialised from folder and so must be
// declared after it. The executable is only a path here and no file is created for it; installs
// are expected to succeed all the same. codex_home stays unset unless a test fills it in.
struct SkillHome {
  platform::testing::TempFolder folder;
  fs::path home = folder.path() / "home";
  fs::path exe = folder.path() / "bin" / "ovrim.exe";
  std::optional<fs::path> codex_home;

  // Only the profile folder is made, so an install has to create the .claude or .agents levels
  // itself.
  SkillHome() { fs::create_directories(home); }

  // A success becomes its sorted JSON and a failure becomes "error:" plus its code, so one string
  // comparison checks both kinds of outcome. Passing an executable replaces exe for this call
  // only, which is how a moved program is simulated.
  std::string run(std::string_view verb, std::string_view target,
                  const std::optional<fs::path>& executable = std::nullopt) {
    const auto answer = install_skill(common::Result<fs::path>(home), codex_home, verb, target,
                                      common::Result<fs::path>(executable.value_or(exe)));
    return answer ? testing::sorted_json(*answer) : "error:" + answer.code();
  }
  std::string status(std::string_view target) { return run("status", target); }

  fs::path claude() const { return home / ".claude/skills/ovrimvpn"; }
  fs::path codex() const { return home / ".agents/skills/ovrimvpn"; }
  // The members are written as path, status, target, which is the ascending order sorted_json
  // produces. The path goes through the JSON string writer, since a Windows path holds backslashes
  // that need escaping.
  std::string expected(std::string_view target, std::string_view status,
                       const fs::path& path) const {
    std::string text = R"({"path":)";
    json::append_string(text, platform::path_text(path));
    return text + R"(,"status":")" + std::string(status) + R"(","target":")" + std::string(target) +
           R"("})";
  }
};

// The receipt is given with command.txt first but comes out with SKILL.md first, because the map
// sorts by byte: 'S' is 0x53, 'a' is 0x61 and 'c' is 0x63. The one-letter digests show that the
// writer puts values down as they are, without checking their form.
TEST(SkillStoreTest, DigestAndReceiptBytes) {
  EXPECT_EQ(sha256_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SkillReceipt receipt{"com.ovrimvpn.desktop.skill.v1",
                       {{"command.txt", "c"}, {"SKILL.md", "a"}, {"agents/openai.yaml", "b"}}};
  EXPECT_EQ(write_receipt_json(receipt),
            "{\n"
            "  \"owner\": \"com.ovrimvpn.desktop.skill.v1\",\n"
            "  \"files\": {\n"
            "    \"SKILL.md\": \"a\",\n"
            "    \"agents/openai.yaml\": \"b\",\n"
            "    \"command.txt\": \"c\"\n"
            "  }\n"
            "}");
}

// Checks every byte an install writes except the body of SKILL.md, for which only the start of the
// front matter is fixed here.
TEST(SkillStoreTest, FreshInstallWritesFilesAndReceipt) {
  SkillHome h;
  EXPECT_EQ(h.status("codex"), h.expected("codex", "not_installed", h.codex()));
  EXPECT_EQ(h.status("claude"), h.expected("claude", "not_installed", h.claude()));
  EXPECT_TRUE(platform::path_text(h.codex()).ends_with(".agents/skills/ovrimvpn"));

  EXPECT_EQ(h.run("install", "claude"), h.expected("claude", "installed", h.claude()));
  const auto files = tree(h.claude());
  const std::string command = platform::path_text(h.exe) + "\n";
  EXPECT_EQ(files.at("command.txt"), command);
  EXPECT_EQ(files.at("agents/openai.yaml"),
            "interface:\n"
            "  display_name: \"Ovrim VPN\"\n"
            "  short_description: \"Control the local Ovrim VPN app from Codex or Claude\"\n"
            "  default_prompt: \"Use $ovrimvpn to inspect and manage my local VPN connection.\"\n");
  EXPECT_TRUE(files.at("SKILL.md").starts_with("---\nname: ovrimvpn\ndescription: "));
  // The digests are computed again from the files just read, so the receipt is held to what is
  // really on disk.
  EXPECT_EQ(files.at(".ovrim-managed.json"),
            "{\n  \"owner\": \"com.ovrimvpn.desktop.skill.v1\",\n  \"files\": {\n"
            "    \"SKILL.md\": \"" +
                sha256_digest(files.at("SKILL.md")) + "\",\n" + "    \"agents/openai.yaml\": \"" +
                sha256_digest(files.at("agents/openai.yaml")) + "\",\n" +
                "    \"command.txt\": \"" + sha256_digest(command) + "\"\n  }\n}");
  EXPECT_EQ(files.size(), 5u);  // four files and "agents"
  // Installing for one target must leave the other target's status as it was.
  EXPECT_EQ(h.status("codex"), h.expected("codex", "not_installed", h.codex()));
}

// One damage done to an intact installation, and the status it must give.
struct Damage {
  // Printed when a check fails, to tell which row of the table it was.
  const char* name;
  // Receives the skill folder itself, after a successful install.
  std::function<void(const fs::path& folder)> apply;
  // The value "installed" also means that the refusal checks at the end of the loop are skipped.
  const char* status;
};

// Changes the first occurrence only. The text must contain the pattern: if it does not, find gives
// npos and replace throws std::out_of_range, so a pattern that no longer fits the receipt fails
// the test instead of leaving the receipt undamaged.
std::string replace_in(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each row damages one fresh installation in one way, so the resulting status can be put down to
// that single change.
TEST(SkillStoreTest, JudgingAnInstallation) {
  // Turns a text edit into a damage step that reads, edits and writes back the receipt. The inner
  // lambda holds the edit by value because it runs long after this call has returned.
  const auto rewrite_receipt = [](std::function<std::string(std::string)> change) {
    return [change](const fs::path& folder) {
      const fs::path receipt = folder / ".ovrim-managed.json";
      write_file(receipt, change(read_file(receipt)));
    };
  };
  std::vector<Damage> damages = {
      {"untouched", [](const fs::path&) {}, "installed"},
      {"one byte of SKILL.md changed",
       [](const fs::path& f) {
         std::string text = read_file(f / "SKILL.md");
         // Flips the lowest bit of the eleventh byte, which turns the 'o' of "ovrimvpn" in the
         // front matter into 'n'. The length stays the same, so a size comparison would not notice
         // it.
         text[10] ^= 1;
         write_file(f / "SKILL.md", text);
       },
       "external_or_modified"},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "command.txt"); },
       "external_or_modified"},
      {"agents folder gone",
       [](const fs::path& f) {
         // The bytes stay inside the skill folder but under a name the receipt does not list, so
         // being present somewhere is not enough.
         const std::string yaml = read_file(f / "agents/openai.yaml");
         fs::remove_all(f / "agents");
         write_file(f / "agents.bak", yaml);
       },
       "external_or_modified"},
      {"a fourth member", rewrite_receipt([](std::string r) {
         // The three genuine entries and their files stay correct, so the additional name alone
         // must cause the refusal.
         return replace_in(r, "\"files\": {\n", "\"files\": {\n    \"extra.md\": \"00\",\n");
       }),
       "external_or_modified"},
      {"another owner",
       rewrite_receipt([](std::string r) { return replace_in(r, "skill.v1", "skill.v2"); }),
       "external_or_modified"},
      {"text after the closing brace", rewrite_receipt([](std::string r) { return r + "\nx"; }),
       "external_or_modified"},
      {"blanks after the closing brace are fine",
       rewrite_receipt([](std::string r) { return r + "\n \n"; }), "installed"},
      {"an unknown member is ignored",
       rewrite_receipt([](std::string r) { return replace_in(r, "{\n", "{\n  \"note\": 1,\n"); }),
       "installed"},
      {"owner given twice", rewrite_receipt([](std::string r) {
         // Both owner members carry the right value, so it is the repetition that is refused and
         // not a wrong owner.
         return replace_in(r, "{\n", "{\n  \"owner\": \"com.ovrimvpn.desktop.skill.v1\",\n");
       }),
       "external_or_modified"},
      {"digests in capitals", rewrite_receipt([](std::string r) {
         // Only the 64-digit digests are raised to capitals.
         for (std::size_t at = 0; (at = r.find(": \"", at)) != std::string::npos; at += 3) {
           // The pattern is three characters long, so at + 3 is the first character of the value
           // and the next quote ends it.
           const std::size_t end = r.find('"', at + 3);
           // The owner value is 29 characters long and is passed over here; changing it would make
           // the case fail for the wrong reason.
           if (end - (at + 3) != 64) continue;
           for (std::size_t i = at + 3; i < end; ++i) {
             // The digest keeps its numeric value and differs only in case, which shows that
             // digests are compared as exact lower-case text.
             if (r[i] >= 'a' && r[i] <= 'f') r[i] = static_cast<char>(r[i] - 'a' + 'A');
           }
         }
         return r;
       }),
       "external_or_modified"},
      {"owner as a number", rewrite_receipt([](std::string r) {
         // The quotes are replaced too, so the member becomes the bare number 1 and the receipt is
         // still valid JSON.
         return replace_in(r, "\"com.ovrimvpn.desktop.skill.v1\"", "1");
       }),
       "external_or_modified"},
#ifndef _WIN32
      {"a file replaced by a link to the same bytes",
       [](const fs::path& f) {
         // The copy lies beside the skill folder, not in it, and its bytes match the digest. What
         // is left to object to is that SKILL.md is a link.
         write_file(f.parent_path() / "copy.md", read_file(f / "SKILL.md"));
         fs::remove(f / "SKILL.md");
         fs::create_symlink(f.parent_path() / "copy.md", f / "SKILL.md");
       },
       "external_or_modified"},
      {"the folder is a link to an intact installation",
       [](const fs::path& f) {
         // Everything reached through the link is intact, so the refusal must come from looking at
         // the folder entry itself.
         fs::rename(f, f.parent_path() / "real");
         fs::create_directory_symlink(f.parent_path() / "real", f);
       },
       "external_or_modified"},
#endif
  };
  for (const auto& damage : damages) {
    SkillHome h;
    ASSERT_EQ(h.run("install", "claude"), h.expected("claude", "installed", h.claude()));
    damage.apply(h.claude());
    EXPECT_EQ(h.status("claude"), h.expected("claude", damage.status, h.claude())) << damage.name;
    // An intact folder may be reinstalled or removed, so the refusals below do not apply to it.
    if (std::string_view(damage.status) == "installed") continue;
    // A folder that is not intact is never written or deleted.
    const auto before = tree(h.home);
    // The snapshot covers the whole home, so files placed beside the folder, such as copy.md or
    // the renamed "real" folder, must survive as well.
    EXPECT_EQ(h.run("install", "claude"), "error:skill_conflict") << damage.name;
    EXPECT_EQ(h.run("remove", "claude"), "error:skill_conflict") << damage.name;
    EXPECT_EQ(tree(h.home), before) << damage.name;
  }
}

// command.txt holds the executable's path, so an installation made from another path is intact by
// its own receipt yet differs from what the present executable would write. That gives
// update_available rather than a conflict, and a second install may overwrite it.
TEST(SkillStoreTest, ExecutableMovedIsAnUpdate) {
  SkillHome h;
  const fs::path old_exe = h.folder.path() / "old" / "ovrim.exe";
  ASSERT_EQ(h.run("install", "codex", old_exe), h.expected("codex", "installed", h.codex()));
  EXPECT_EQ(h.status("codex"), h.expected("codex", "update_available", h.codex()));
  EXPECT_EQ(h.run("install", "codex"), h.expected("codex", "installed", h.codex()));
  EXPECT_EQ(read_file(h.codex() / "command.txt"), platform::path_text(h.exe) + "\n");
}

// A folder without a receipt belongs to someone else, even when its file has one of our names.
TEST(SkillStoreTest, ForeignFolderIsAConflictAndStaysAsItWas) {
  SkillHome h;
  write_file(h.claude() / "SKILL.md", "mine\n");
  const auto before = tree(h.home);
  EXPECT_EQ(h.status("claude"), h.expected("claude", "external_or_modified", h.claude()));
  EXPECT_EQ(h.run("install", "claude"), "error:skill_conflict");
  EXPECT_EQ(h.run("remove", "claude"), "error:skill_conflict");
  EXPECT_EQ(tree(h.home), before);
}

// An entry in either older Codex location blocks the codex target, although the folder in present
// use does not exist.
TEST(SkillStoreTest, LegacyCodexFolders) {
  struct Case {
    bool in_home;
    bool in_codex_home;
    const char* reported;  // "home", "codex_home"
  };
  // With both folders present, the one in the profile is reported, which fixes the order of the
  // search.
  for (const Case& c :
       {Case{true, false, "home"}, Case{false, true, "codex_home"}, Case{true, true, "home"}}) {
    SkillHome h;
    h.codex_home = h.folder.path() / "codexhome";
    const fs::path in_home = h.home / ".codex/skills/ovrimvpn";
    const fs::path in_codex_home = *h.codex_home / "skills/ovrimvpn";
    if (c.in_home) write_file(in_home / "SKILL.md", "legacy\n");
    if (c.in_codex_home) write_file(in_codex_home / "SKILL.md", "legacy\n");
    const fs::path reported = std::string_view(c.reported) == "home" ? in_home : in_codex_home;
    EXPECT_EQ(h.status("codex"), h.expected("codex", "external", reported)) << c.reported;
    // The snapshot is taken from the temporary root because the Codex home lies outside the
    // profile folder.
    const auto before = tree(h.folder.path());
    EXPECT_EQ(h.run("install", "codex"), "error:skill_conflict");
    EXPECT_EQ(h.run("remove", "codex"), "error:skill_conflict");
    EXPECT_EQ(tree(h.folder.path()), before);
    // The other target is unaffected.
    EXPECT_EQ(h.run("install", "claude"), h.expected("claude", "installed", h.claude()));
  }
#ifndef _WIN32
  // A dangling link counts as an entry.
  SkillHome h;
  // The link's target is never created, so a test for existence that followed links would miss the
  // entry and report not_installed.
  fs::create_directories(h.home / ".codex/skills");
  fs::create_directory_symlink(h.folder.path() / "nowhere", h.home / ".codex/skills/ovrimvpn");
  EXPECT_EQ(h.status("codex"), h.expected("codex", "external", h.home / ".codex/skills/ovrimvpn"));
#endif
}

// Removing what is not there succeeds with not_installed, so remove can be repeated.
TEST(SkillStoreTest, RemoveLeavesTheUsersOwnFiles) {
  SkillHome h;
  EXPECT_EQ(h.run("remove", "claude"), h.expected("claude", "not_installed", h.claude()));
  ASSERT_EQ(h.run("install", "claude"), h.expected("claude", "installed", h.claude()));
  write_file(h.claude() / "notes.txt", "my notes\n");
  // The added file is not in the receipt and does not make the installation modified, so the
  // managed files, the agents folder and the receipt go while notes.txt stays. The folder that
  // remains has no receipt, hence external_or_modified.
  EXPECT_EQ(h.run("remove", "claude"), h.expected("claude", "external_or_modified", h.claude()));
  EXPECT_EQ(tree(h.claude()), (std::map<std::string, std::string>{{"notes.txt", "my notes\n"}}));

  SkillHome clean;
  ASSERT_EQ(clean.run("install", "codex"), clean.expected("codex", "installed", clean.codex()));
  EXPECT_EQ(clean.run("remove", "codex"), clean.expected("codex", "not_installed", clean.codex()));
  EXPECT_FALSE(fs::exists(clean.codex()));
  // Only the skill's own folder is deleted; the shared skills folder above it may hold other
  // skills.
  EXPECT_TRUE(fs::exists(clean.home / ".agents/skills"));
}

// When several inputs are bad, the home is reported first, then the executable, then the verb or
// target. The storage error of the home also comes out under another code, home_unavailable.
TEST(SkillStoreTest, OrderOfChecks) {
  SkillHome h;
  const common::Result<fs::path> no_home = common::make_error("storageUnavailable");
  const common::Result<fs::path> no_exe = common::make_error("cli_unavailable");
  const common::Result<fs::path> home(h.home);
  const common::Result<fs::path> exe(h.exe);
  struct Case {
    // Points at the results declared above, which outlive the table.
    const common::Result<fs::path>* home;
    const common::Result<fs::path>* exe;
    const char* verb;
    const char* target;
    const char* code;
  };
  // The first row has all three faults and the second and third lack the executable, so each row
  // shows which check wins. "Claude" with a capital is refused because target names are matched
  // exactly.
  const std::vector<Case> cases = {
      {&no_home, &no_exe, "status", "cursor", "home_unavailable"},
      {&home, &no_exe, "status", "claude", "cli_unavailable"},
      {&home, &no_exe, "install", "cursor", "cli_unavailable"},
      {&home, &exe, "status", "cursor", "invalid_arguments"},
      {&home, &exe, "install", "cursor", "invalid_arguments"},
      {&home, &exe, "remove", "Claude", "invalid_arguments"},
      {&home, &exe, "update", "claude", "invalid_arguments"},
  };
  for (const auto& c : cases) {
    const auto answer = install_skill(*c.home, std::nullopt, c.verb, c.target, *c.exe);
    ASSERT_FALSE(answer) << c.verb << " " << c.target;
    EXPECT_EQ(answer.code(), c.code) << c.verb << " " << c.target;
  }
  // None of the refused calls may have created a folder in the home.
  EXPECT_TRUE(tree(h.home).empty());

  // The same answers are followed into the envelope: a failure has a null state and an error with
  // its next action, a success carries the status object as state and a null error.
  EXPECT_EQ(
      write_envelope(verb_reply(common::make_error("skill_conflict"), "install")),
      R"({"schemaVersion":3,"ok":false,"operationId":null,"outcome":"failed","state":null,)"
      R"("error":{"code":"skill_conflict","nextAction":"An independently installed or )"
      R"(modified skill already exists. Preserve it and manage it through its installer."}})");
  const auto status = install_skill(home, std::nullopt, "status", "codex", exe);
  EXPECT_EQ(write_envelope(verb_reply(status, "status")),
            R"({"schemaVersion":3,"ok":true,"operationId":null,"outcome":"status","state":)" +
                h.expected("codex", "not_installed", h.codex()) + R"(,"error":null})");
}

}  // namespace
}  // namespace ovrim::cli
