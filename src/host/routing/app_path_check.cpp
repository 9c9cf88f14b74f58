/*
 * Turns the text of an application path into the path that is stored for it, or into the word of
 * the first rule it breaks. The text is trimmed, bounded in length, resolved on disk, normalised
 * and reduced by kind, and the result is held against the system folder and the running program's
 * folder. Facts about the machine come in through AppPathFacts, so the same steps run on a real or
 * a made-up machine.
 */
#include "host/routing/app_path_check.hpp"

#include "common/apps/app_paths.hpp"
#include "common/apps/unicode_lower.hpp"

namespace ovrim::host {
namespace {

using app_paths::kSystemAppNotAllowed;
using app_paths::kUnsupportedAppPath;

constexpr std::string_view kVersionedPrefix = "app-";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_exe(std::string_view path) {
  constexpr std::string_view kExe = ".exe";
  if (path.size() < kExe.size()) return false;
  const std::string_view tail = path.substr(path.size() - kExe.size());
  for (std::size_t i = 0; i < kExe.size(); ++i) {
    if (ascii_lower(tail[i]) != kExe[i]) return false;
  }
  return true;
}

// Unicode lower case; text that is not well-formed stays as it is.
std::string lower(std::string_view text) {
  auto lowered = app_paths::to_unicode_lower(text);
  return lowered ? std::move(*lowered) : std::string(text);
}

// The size test keeps inner[outer.size()] in range. With "C:\Apps\Tool" outside, index 12 is a
// backslash in "C:\Apps\Tool\tool.exe" but 'b' in "C:\Apps\Toolbox".
bool inside(std::string_view outer, std::string_view inner) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '\\';
}

bool is_version(std::string_view text) {
  // "4.33.1" passes, while ".1" fails on its first character; the placing of later dots is not
  // checked.
  if (text.empty() || !is_digit(text.front())) return false;
  for (char c : text) {
    if (!is_digit(c) && c != '.') return false;
  }
  return true;
}

// The kind of the resolved path decides: folders as they stand, ".exe" files through their
// versioned root; name-surrogate reparse points (links, junctions, mount points) never.
common::Result<std::string> by_kind(std::string normalised, const platform::ResolvedPath& facts) {
  const bool reparse = (facts.attributes & platform::kFileAttributeReparsePoint) != 0;
  if (reparse && (facts.reparse_tag & platform::kReparseTagNameSurrogate) != 0) {
    return common::make_error(kUnsupportedAppPath, "link");
  }
  // Links are refused before this test because a junction carries the directory attribute too.
  if ((facts.attributes & platform::kFileAttributeDirectory) != 0) return normalised;
  if (!ends_with_exe(normalised)) return common::make_error(kUnsupportedAppPath, "not a program");
  return versioned_install_root(normalised);
}

common::Status outside_system_folder(std::string_view candidate, const AppPathFacts& facts) {
  auto root = facts.system_root();
  // An unknown system folder skips this rule, whereas an unknown own path refuses the candidate.
  if (!root) return {};
  // Trailing backslashes are cut because inside() expects the separator after the folder:
  // "D:\Sys\OS\" would not match "D:\Sys\OS\notepad.exe".
  std::string_view folder = *root;
  while (folder.ends_with('\\')) folder.remove_suffix(1);
  if (same_app_path(folder, candidate)) return common::make_error(kSystemAppNotAllowed);
  return {};
}

common::Status outside_own_installation(std::string_view candidate, const AppPathFacts& facts) {
  const auto own = facts.own_executable();
  // A missing path and one without a backslash both end as npos and are refused below.
  const std::size_t slash = own ? own->rfind('\\') : std::string::npos;
  if (slash == std::string::npos) return common::make_error(kOwnAppNotAllowed, "own path");
  // The own folder is normalised like the candidate, so both are compared in the same form.
  auto folder = app_paths::normalize_app_path(std::string_view(*own).substr(0, slash));
  if (!folder) return common::make_error(kOwnAppNotAllowed, "own folder");
  if (same_app_path(*folder, candidate)) return common::make_error(kOwnAppNotAllowed);
  return {};
}

}  // namespace

AppPathFacts system_app_path_facts() {
  return {platform::resolve_final_path, platform::system_root_variable,
          platform::own_executable_text};
}

bool same_app_path(std::string_view a, std::string_view b) {
  const std::string first = lower(a);
  const std::string second = lower(b);
  return first == second || inside(first, second) || inside(second, first);
}

std::string versioned_install_root(std::string_view path) {
  const std::size_t file_slash = path.rfind('\\');
  // A slash at index 0 must stop here, since file_slash - 1 would then wrap round and search the
  // whole text again.
  if (file_slash == std::string_view::npos || file_slash == 0) return std::string(path);
  const std::size_t folder_slash = path.rfind('\\', file_slash - 1);
  if (folder_slash == std::string_view::npos) return std::string(path);
  const std::string_view rest = path.substr(0, folder_slash);
  const std::string_view folder = path.substr(folder_slash + 1, file_slash - folder_slash - 1);
  // "C:\Apps\Chat\app-4.33.1\chat.exe" gives "C:\Apps\Chat". For "C:\app-1.2\x.exe" the rest is
  // "C:", two characters, so the path stays. The prefix is matched with letter case.
  if (!folder.starts_with(kVersionedPrefix) || folder.size() <= kVersionedPrefix.size() ||
      !is_version(folder.substr(kVersionedPrefix.size())) || rest.size() <= 2) {
    return std::string(path);
  }
  return std::string(rest);
}

common::Result<std::string> validate_app_path(std::string_view text, const AppPathFacts& facts) {
  const auto trimmed = app_paths::trim_unicode_white_space(text);
  // The bound counts bytes after trimming and is tested before the disk is asked.
  if (!trimmed || trimmed->empty() || trimmed->size() > app_paths::kMaxAppPathBytes) {
    return common::make_error(kUnsupportedAppPath, "length");
  }
  const auto resolved = facts.resolve(*trimmed);
  if (!resolved) return common::make_error(kAppNotFound);
  // From here on the path found on disk counts, not the text given.
  auto normalised = app_paths::normalize_app_path(resolved->final_path);
  if (!normalised) return std::move(normalised).error();
  auto candidate = by_kind(std::move(normalised).value(), *resolved);
  if (!candidate) return candidate;
  if (auto system = outside_system_folder(*candidate, facts); !system) {
    return std::move(system).error();
  }
  if (auto own = outside_own_installation(*candidate, facts); !own) return std::move(own).error();
  return candidate;
}

common::Result<std::string> validate_app_path(std::string_view text) {
  return validate_app_path(text, system_app_path_facts());
}

}  // namespace ovrim::host
