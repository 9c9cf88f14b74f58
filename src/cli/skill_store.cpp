/*
 * Decides where a skill lives, what its files contain and whether a folder on disk is an intact
 * installation. skill_files produces the expected contents, receipt_for hashes them and
 * write_receipt_json renders the result as text. read_receipt goes the other way: it parses the
 * stored receipt and hashes the files again to confirm that they match. skill_status combines
 * both, first testing the folder against its own receipt and then the receipt against what would
 * be installed now.
 */
#include "cli/skill_store.hpp"

#include <gcrypt.h>

#include <array>

#include "cli/agent_reply.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/running_executable.hpp"

namespace ovrim::cli {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// The names a receipt must list; they have to agree with the keys in skill_files, or a fresh
// installation would fail read_receipt.
constexpr std::array<std::string_view, 3> kSkillFileNames = {"SKILL.md", "agents/openai.yaml",
                                                             "command.txt"};

#ifdef _WIN32
constexpr std::string_view kCliFileName = "ovrim.exe";
#else
constexpr std::string_view kCliFileName = "ovrim";
#endif

constexpr std::string_view kOpenAiYaml =
    "interface:\n"
    "  display_name: \"Ovrim VPN\"\n"
    "  short_description: \"Control the local Ovrim VPN app from Codex or Claude\"\n"
    "  default_prompt: \"Use $ovrimvpn to inspect and manage my local VPN connection.\"\n";

common::Error conflict() { return common::make_error(kSkillConflict); }

// An entry that exists without following a link and is neither a link nor (for files) a folder.
bool entry_is(const fs::path& path, bool directory) {
  const auto attributes = platform::read_path_attributes(path);
  return attributes && !attributes->is_link && attributes->is_directory == directory &&
         !attributes->is_special;
}

// True for a link too, even one whose target is missing, as the link itself is the entry.
bool has_entry(const fs::path& path) { return platform::read_path_attributes(path).ok(); }

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper case is refused because sha256_digest writes lower case and the digests are compared
    // as text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks the shape only; owner, names and digests are judged by read_receipt. Members other than
// "owner" and "files" are ignored.
common::Result<SkillReceipt> parse_receipt(std::string_view text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return conflict();
  const json::Value* owner = document->find("owner");
  const json::Value* files = document->find("files");
  if (owner == nullptr || !owner->is_string() || files == nullptr || !files->is_object()) {
    return conflict();
  }
  SkillReceipt receipt;
  receipt.owner = std::string(owner->as_string());
  for (const auto& member : files->as_object()) {
    if (!member.value.is_string()) return conflict();
    receipt.files.emplace(std::string(member.key_view()), std::string(member.value.as_string()));
  }
  return receipt;
}

}  // namespace

fs::path join_relative(const fs::path& base, std::string_view relative) {
  return base / platform::path_from_text(relative);
}

std::optional<fs::path> skill_dir(const fs::path& home, std::string_view target) {
  if (target == "codex") return join_relative(home, ".agents/skills/ovrimvpn");
  if (target == "claude") return join_relative(home, ".claude/skills/ovrimvpn");
  return std::nullopt;
}

// The folder under the home wins when both places have an entry; codex_home is looked at only when
// set.
std::optional<fs::path> codex_skill_dir(const SkillPlace& place) {
  const fs::path in_home = join_relative(place.home, ".codex/skills/ovrimvpn");
  if (has_entry(in_home)) return in_home;
  if (place.codex_home) {
    const fs::path in_codex_home = join_relative(*place.codex_home, "skills/ovrimvpn");
    if (has_entry(in_codex_home)) return in_codex_home;
  }
  return std::nullopt;
}

common::Result<fs::path> find_cli_executable() {
  const auto running = platform::running_executable_path();
  if (!running || !running->has_parent_path()) return common::make_error("cli_unavailable");
  return running->parent_path() / std::string(kCliFileName);
}

SkillFiles skill_files(const fs::path& executable) {
  return SkillFiles{{"SKILL.md", std::string(skill_markdown())},
                    {"agents/openai.yaml", std::string(kOpenAiYaml)},
                    {"command.txt", platform::path_text(executable) + "\n"}};
}

std::string sha256_digest(std::string_view bytes) {
  // libgcrypt must be initialized before it is used for hashing.
  common::ensure_crypto_ready();
  std::array<unsigned char, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  std::string hex;
  for (unsigned char b : digest) {
    // High half first: byte 0x3f adds '3' and then 'f'.
    hex.push_back(common::kLowerHexDigits[b >> 4]);
    hex.push_back(common::kLowerHexDigits[b & 0xF]);
  }
  return hex;
}

SkillReceipt receipt_for(const SkillFiles& files) {
  SkillReceipt receipt{std::string(kSkillOwner), {}};
  for (const auto& [name, bytes] : files) receipt.files.emplace(name, sha256_digest(bytes));
  return receipt;
}

std::string write_receipt_json(const SkillReceipt& receipt) {
  std::string out = "{\n  \"owner\": ";
  json::append_string(out, receipt.owner);
  out += ",\n  \"files\": {";
  bool first = true;
  for (const auto& [name, digest] : receipt.files) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::append_string(out, name);
    out += ": ";
    json::append_string(out, digest);
  }
  // With no files the object closes at once as {}, otherwise on a line of its own.
  out += receipt.files.empty() ? "}\n}" : "\n  }\n}";
  return out;
}

common::Result<SkillReceipt> read_receipt(const fs::path& folder) {
  if (!entry_is(folder, true)) return conflict();
  // One byte over the limit is requested so that a file that is too long can be told from one of
  // exactly kMaxSkillFileBytes.
  const auto text =
      platform::read_file_nofollow(join_relative(folder, kReceiptName), kMaxSkillFileBytes + 1);
  // A size that differs from the bytes read means the content is incomplete or changed during the
  // read.
  if (!text || !text->attributes.is_regular_file() || text->attributes.size != text->bytes.size() ||
      text->bytes.size() > kMaxSkillFileBytes) {
    return conflict();
  }
  auto receipt = parse_receipt(text->bytes);
  if (!receipt) return receipt;
  if (receipt->owner != kSkillOwner || receipt->files.size() != kSkillFileNames.size()) {
    return conflict();
  }
  for (const auto& [name, recorded] : receipt->files) {
    // Tested before the name becomes part of a path, so a receipt listing "../other" is refused
    // without that file being opened.
    if (std::find(kSkillFileNames.begin(), kSkillFileNames.end(), name) == kSkillFileNames.end()) {
      return conflict();
    }
    const auto file =
        platform::read_file_nofollow(join_relative(folder, name), kMaxSkillFileBytes + 1);
    if (!file || !file->attributes.is_regular_file() ||
        file->attributes.size != file->bytes.size() || !is_lower_hex_digest(recorded) ||
        sha256_digest(file->bytes) != recorded) {
      return conflict();
    }
  }
  // The reads above look at the files; this makes sure that "agents" is a real folder and not a
  // link.
  if (!entry_is(join_relative(folder, "agents"), true)) return conflict();
  return receipt;
}

common::Result<json::Value> skill_status(const SkillPlace& place, std::string_view target,
                                         const fs::path& executable) {
  const auto folder = skill_dir(place.home, target);
  if (!folder) return common::make_error("invalid_arguments");
  auto status_of = [&](std::string_view status, const fs::path& path) {
    return json_object({{"path", json_text(platform::path_text(path))},
                        {"status", json_text(status)},
                        {"target", json_text(target)}});
  };
  if (target == "codex") {
    std::error_code ec;
    // Follows links, unlike has_entry. A link with a missing target counts as absent here, so
    // codex_skill_dir is consulted; if that finds nothing, has_entry below still sees the link and
    // the status becomes "external_or_modified".
    const bool followed = fs::exists(fs::status(*folder, ec));
    if (!followed) {
      if (const auto legacy = codex_skill_dir(place)) return status_of("external", *legacy);
    }
  }
  if (!has_entry(*folder)) return status_of("not_installed", *folder);
  const auto receipt = read_receipt(*folder);
  if (!receipt) return status_of("external_or_modified", *folder);
  // read_receipt has just matched the recorded digests to the disk, so comparing them with freshly
  // built contents is enough. If only the executable has moved, command.txt differs and the status
  // is "update_available".
  for (const auto& [name, bytes] : skill_files(executable)) {
    const auto recorded = receipt->files.find(name);
    if (recorded == receipt->files.end() || recorded->second != sha256_digest(bytes)) {
      return status_of("update_available", *folder);
    }
  }
  return status_of("installed", *folder);
}

}  // namespace ovrim::cli
