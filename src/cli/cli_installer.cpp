/*
 * Puts the program's folder on the user's Path in the registry, takes it off again, and reports
 * the result. install_cli checks the setup, lets change_path edit the Path value, announces the
 * change, saves an enabled flag in the profile and answers with integration_view. A second
 * registry value remembers which entry was added, and it decides what remove may take away and
 * when install must refuse. Path text is split, compared and rejoined as UTF-8, and becomes UTF-16
 * only at the registry.
 */
#include "cli/cli_installer.hpp"

#include <array>
#include <span>

#include "cli/agent_reply.hpp"
#include "cli/cli_internal.hpp"
#include "cli/skill_store.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/product_folders.hpp"
#include "platform/user_registry.hpp"
#include "platform/utf8_text.hpp"

namespace ovrim::cli {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// The UTF-8 forms of the characters Unicode counts as white space.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Passes repeat until one removes nothing, because the list is tried in a fixed order: with a
// no-break space followed by a blank in front, the first pass takes the no-break space and the
// second the blank.
std::string_view trim_white(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view space : kWhiteSpace) {
      if (!text.empty() && text.starts_with(space)) {
        text.remove_prefix(space.size());
        again = true;
      }
      if (!text.empty() && text.ends_with(space)) {
        text.remove_suffix(space.size());
        again = true;
      }
    }
  }
  return text;
}

// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through, so letters outside ASCII
// must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Empty pieces are kept, so joined gives back the same text: "a;;b" becomes "a", "" and "b", and
// an empty path becomes one empty piece. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> pieces_of(std::string_view path) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = path.find(';');
    pieces.push_back(path.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    path.remove_prefix(end + 1);
  }
}

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ';';
    out += pieces[i];
  }
  return out;
}

std::string appended(std::string_view path, std::string_view entry) {
  // Without this case an empty path would come out as ";entry", with an empty piece in front.
  if (path.empty()) return std::string(entry);
  while (path.ends_with(';')) path.remove_suffix(1);
  return std::string(path) + ";" + std::string(entry);
}

common::Status change_path(std::string_view action, std::string_view entry,
                           const fs::path& executable) {
  // Both values are read before either is written, so an unreadable one fails with nothing
  // changed.
  auto path = read_user_registry_text(kEnvironmentKey, kUserPathValue);
  if (!path) return path.error();
  auto remembered = read_user_registry_text(kAgentKey, kPathEntryValue);
  if (!remembered) return remembered.error();
  if (action == "remove") {
    // Only an entry recorded by an earlier install is removed. Anything else counts as success and
    // leaves Path alone, even if the same folder is listed there.
    if (!equal_ascii_case_blind(*remembered, entry)) return {};
    // Path is written before the record is cleared. If this write fails, the record still names
    // the entry and remove can be run again.
    if (auto written = write_user_registry_text(kEnvironmentKey, kUserPathValue,
                                                joined(path_list_without(*path, entry)));
        !written) {
      return written;
    }
    // Empty text stands for no record, the same as read_user_registry_text returns for a value
    // that does not exist.
    return write_user_registry_text(kAgentKey, kPathEntryValue, "");
  }
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) return common::make_error("cli_unavailable");
  // Already listed, so nothing is written. The entry is not recorded either, so unless it was
  // remembered before, a later remove leaves it in place.
  if (path_list_contains(*path, entry)) return {};
  // There is room for one remembered entry. Overwriting a different one would lose the record that
  // remove needs for it.
  if (!remembered->empty() && !equal_ascii_case_blind(*remembered, entry)) {
    return common::make_error("cli_conflict");
  }
  if (auto written =
          write_user_registry_text(kEnvironmentKey, kUserPathValue, appended(*path, entry));
      !written) {
    return written;
  }
  return write_user_registry_text(kAgentKey, kPathEntryValue, entry);
}

common::Status write_state_file(const fs::path& profile, bool enabled) {
  const fs::path file = join_relative(profile, kCliStateFile);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return storage_unavailable();
  const std::string_view text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  if (!platform::write_atomic(
          file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return storage_unavailable();
  }
  return {};
}

}  // namespace

common::Result<std::string> read_user_registry_text(std::string_view subkey,
                                                    std::string_view name) {
  const auto size = platform::user_registry_value_size(subkey, name);
  if (!size) return storage_unavailable();
  // A missing value reads as empty text, so callers cannot tell it from a stored empty string.
  if (!*size) return std::string();
  // The size is checked before the read, which keeps an oversized value from being loaded.
  if (**size > kMaxRegistryTextBytes) return storage_unavailable();
  const auto bytes = platform::read_user_registry_value(subkey, name, **size);
  if (!bytes) return storage_unavailable();
  std::u16string units;
  // Each pair of bytes is one little-endian UTF-16 unit: 0x41 0x00 gives 0x0041, the letter A. The
  // bound i + 1 drops an odd last byte instead of reading past the end.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  }
  // A stored terminator is still part of the text at this point; it is stripped next, or
  // comparisons with plain entries would fail.
  std::string text = *common::utf16_to_utf8(std::u16string_view(units), true);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

common::Status write_user_registry_text(std::string_view subkey, std::string_view name,
                                        std::string_view text) {
  auto units = platform::utf8_to_utf16(text);
  if (!units) return storage_unavailable();
  // Registry strings are stored with their terminating null, which the UTF-8 text does not carry.
  units->push_back(u'\0');
  // The expandable type lets references such as %USERPROFILE% in Path go on being expanded after
  // the rewrite.
  if (!platform::write_user_registry_string(subkey, name, platform::kRegExpandSz, *units))
    return storage_unavailable();
  return {};
}

bool path_piece_matches(std::string_view piece, std::string_view entry) {
  piece = trim_white(piece);
  while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
  return equal_ascii_case_blind(piece, entry);
}

bool path_list_contains(std::string_view path, std::string_view entry) {
  for (std::string_view piece : pieces_of(path)) {
    if (path_piece_matches(piece, entry)) return true;
  }
  return false;
}

// Drops every matching piece, duplicates included. The others keep their own quotes and blanks, so
// rejoining them leaves foreign entries as they were.
std::vector<std::string_view> path_list_without(std::string_view path, std::string_view entry) {
  std::vector<std::string_view> kept;
  for (std::string_view piece : pieces_of(path)) {
    if (!path_piece_matches(piece, entry)) kept.push_back(piece);
  }
  return kept;
}

common::Result<json::Value> integration_view(const CliInstallSetup& setup) {
  const auto profile = setup.profile_folder();
  if (!profile) return common::make_error("home_unavailable");
  const auto executable = setup.executable();
  if (!executable) return executable.error();
  const auto path = read_user_registry_text(kEnvironmentKey, kUserPathValue);
  // An unreadable Path shows as not installed instead of failing the whole view.
  const bool installed =
      path && path_list_contains(*path, platform::path_text(executable->parent_path()));
  const SkillPlace place{*profile, setup.codex_home()};
  json::Array skills;
  for (std::string_view target : {"codex", "claude"}) {
    auto status = skill_status(place, target, *executable);
    if (!status) return status.error();
    skills.push_back(std::move(*status));
  }
  return json_object({{"cliInstalled", json::Value::make_bool(installed)},
                      {"executable", json_text(platform::path_text(*executable))},
                      {"skills", json::Value::make_array(std::move(skills))}});
}

common::Result<json::Value> install_cli(const CliInstallSetup& setup, std::string_view action) {
  const auto profile = setup.profile_folder();
  if (!profile) return common::make_error("home_unavailable");
  const auto executable = setup.executable();
  if (!executable) return executable.error();
  // Without a parent folder the entry would be an empty string, which matches empty pieces of
  // Path.
  if (!executable->has_parent_path()) return common::make_error("cli_unavailable");
  const std::string entry = platform::path_text(executable->parent_path());
  if (action != "install" && action != "remove") {
    // The registry is still read first, so an unreadable value answers as it would for a verb.
    if (!read_user_registry_text(kEnvironmentKey, kUserPathValue) ||
        !read_user_registry_text(kAgentKey, kPathEntryValue)) {
      return storage_unavailable();
    }
    return common::make_error("invalid_arguments");
  }
  if (auto changed = change_path(action, entry, *executable); !changed) return changed.error();
  // Sent once the registry holds the final values, so that programs which reload their environment
  // on this notice find the new Path.
  platform::broadcast_environment_change();
  // Comes after change_path, so a refused install or remove leaves the saved flag as it was.
  if (auto saved = write_state_file(*profile, action == "install"); !saved) return saved.error();
  // The answer is read back from the registry instead of being assumed from the action.
  return integration_view(setup);
}

}  // namespace ovrim::cli
