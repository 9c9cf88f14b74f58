/*
 * Maps Windows path text onto a folder tree that plays drive C: and back again. Incoming text goes
 * through stand_in_file() to a Linux path, canonical() follows its links, below() cuts off the
 * root and drive_text() writes the rest as Windows text. The functions that report a final
 * location compare it with real_root(), whose own links are already resolved, so a link leading
 * out of the tree is noticed. In them a missing root or a failed lookup gives an empty optional.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/app/app_path_probe.hpp"
#include "platform/linux/service_layout.hpp"
#include "platform/product_folders.hpp"
#include "platform/running_executable.hpp"
#include "platform/utf8_text.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> real_root() {
  const auto root = linux_impl::machine_root();
  if (!root) return std::nullopt;
  // below() compares parts as written, so a root reached through a link has to be resolved first
  // or nothing would match it.
  std::error_code error;
  auto real = fs::canonical(*root, error);
  if (error) return std::nullopt;
  return real;
}

// The part of `path` below `root`, when `path` lies in it (or is it: an empty part).
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  // Whole parts are compared, not characters: root /srv/m holds /srv/m/a, leaving "a", but not
  // /srv/m2/a.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// "C:\" followed by the part below the root, backslashes as separators.
std::string drive_text(const fs::path& rest) {
  std::string text = "C:";
  for (const auto& part : rest) {
    text += '\\';
    text += path_text(part);
  }
  // The root itself has no parts and would give a bare "C:", which is a drive-relative form.
  if (text.size() == 2) text += '\\';
  return text;
}

// The Linux file a "C:" path names, "\\?\" and either separator accepted.
std::optional<fs::path> stand_in_file(const fs::path& root, std::string_view text) {
  if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  if (text.size() < 2 || (text[0] != 'C' && text[0] != 'c') || text[1] != ':') return std::nullopt;
  text.remove_prefix(2);
  if (!text.empty() && text[0] != '\\' && text[0] != '/') return std::nullopt;  // drive-relative
  fs::path file = root;
  std::size_t start = 0;
  // Empty pieces are skipped, so "\a\\b" adds a and b. No piece contains a separator, so none can
  // be absolute and replace the root in the append.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) file /= path_from_text(text.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

}  // namespace

std::optional<ResolvedPath> resolve_final_path(std::string_view path) {
  const auto root = real_root();
  if (!root) return std::nullopt;
  const auto file = stand_in_file(*root, path);
  if (!file) return std::nullopt;
  std::error_code error;
  const fs::path real = fs::canonical(*file, error);
  if (error) return std::nullopt;
  const auto rest = below(*root, real);
  if (!rest) return std::nullopt;
  struct stat info {};
  // No link is left in the canonical path, so reparse_tag stays 0 and the reparse attribute is not
  // set.
  if (::lstat(real.c_str(), &info) != 0) return std::nullopt;
  ResolvedPath resolved;
  resolved.final_path = "\\\\?\\" + drive_text(*rest);
  resolved.attributes = S_ISDIR(info.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  return resolved;
}

std::optional<std::string> system_root_variable() {
  const char* value = std::getenv("SystemRoot");
  if (value == nullptr) return std::nullopt;
  // Windows keeps the variable as UTF-16; text that is not well-formed UTF-8 stands for an
  // unpaired surrogate there.
  if (!utf16_units(value)) return std::nullopt;
  return std::string(value);
}

fs::path program_file(std::string_view windows_path) {
  const auto root = linux_impl::machine_root();
  if (root) {
    // Unlike in resolve_final_path(), the file need not exist. Text that is not on C: is used as a
    // path as it stands.
    if (auto file = stand_in_file(*root, windows_path)) return *file;
  }
  return path_from_text(windows_path);
}

std::optional<std::string> own_executable_text() {
  const auto root = real_root();
  if (!root) return std::nullopt;
  auto own = running_executable_path();
  if (!own) return std::nullopt;
  std::error_code error;
  const fs::path real = fs::canonical(*own, error);
  if (error) return std::nullopt;
  if (const auto rest = below(*root, real)) return drive_text(*rest);
  auto folder = install_dir();
  if (!folder) return std::nullopt;
  // The weak variant lets the installation folder be absent. With that folder at root/Program
  // Files/OvrimVPN, /build/tool becomes C:\Program Files\OvrimVPN\tool.
  const auto install_rest = below(*root, fs::weakly_canonical(*folder, error));
  if (error || !install_rest) return std::nullopt;
  return drive_text(*install_rest / real.filename());
}

}  // namespace ovrim::platform
