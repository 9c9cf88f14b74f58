#pragma once
// The coding-agent skill: a folder of three instruction files and an ownership receipt in the
// personal skills folder of Codex or Claude Code. Where the folders lie, what the files hold, the
// receipt and its JSON form, how a folder is judged (ours and intact, ours and outdated, someone
// else's) and the status of one target. Nothing here changes anything on disk.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::cli {

inline constexpr std::string_view kSkillOwner = "com.ovrimvpn.desktop.skill.v1";
inline constexpr std::string_view kReceiptName = ".ovrim-managed.json";
inline constexpr std::string_view kSkillConflict = "skill_conflict";
// Receipts and skill files are a few kilobytes; a longer file is not one of ours.
inline constexpr std::uint64_t kMaxSkillFileBytes = 1048576;

// The skill's files: relative name (forward slashes) to bytes, in ascending byte order of name.
using SkillFiles = std::map<std::string, std::string>;

struct SkillReceipt {
  std::string owner;
  std::map<std::string, std::string> files;  // name -> lower-case hexadecimal SHA-256
};

// Where the skill of one user lives: the profile folder and, when set, the Codex home.
struct SkillPlace {
  std::filesystem::path home;
  std::optional<std::filesystem::path> codex_home;
};

// `base` joined with a relative path written with forward slashes, taken as it is.
std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view relative);

// The skill folder of "codex" or "claude"; nothing for any other target.
std::optional<std::filesystem::path> skill_dir(const std::filesystem::path& home,
                                               std::string_view target);

// The first legacy Codex skill folder that has a directory entry (links count, not followed).
std::optional<std::filesystem::path> codex_skill_dir(const SkillPlace& place);

// "ovrim.exe" ("ovrim" on Linux) beside the running executable; "cli_unavailable" otherwise.
common::Result<std::filesystem::path> find_cli_executable();

// The three files for a command-line executable at `executable`.
SkillFiles skill_files(const std::filesystem::path& executable);

std::string sha256_digest(std::string_view bytes);

// The receipt as pretty JSON: owner first, then files in name order, no final line feed.
std::string write_receipt_json(const SkillReceipt& receipt);
SkillReceipt receipt_for(const SkillFiles& files);

// The folder's receipt when it holds an intact installation of ours; "skill_conflict" otherwise.
common::Result<SkillReceipt> read_receipt(const std::filesystem::path& folder);

// {"path","status","target"} of one target; "invalid_arguments" for a target other than "codex"
// and "claude".
common::Result<common::json::Value> skill_status(const SkillPlace& place, std::string_view target,
                                                 const std::filesystem::path& executable);

// The SKILL.md text of this build.
std::string_view skill_markdown();

}  // namespace ovrim::cli
