/*
 * Joins two Windows paths as plain text, without asking the file system: each path's root name is
 * split off, and the roots decide whether the second path replaces the first, keeps only the
 * first's root, or is appended.
 */
#include <string>
#include <string_view>

#include "cli/dispatch.hpp"

namespace ovrim::cli {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The root name: "X:" for a drive, or "\\server" for a UNC path.
std::string_view root_name(std::string_view p) {
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') return p.substr(0, 2);
  if (p.size() >= 3 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2])) {
    std::size_t end = 2;
    while (end < p.size() && !is_separator(p[end])) ++end;
    return p.substr(0, end);
  }
  return {};
}

// Only ASCII letters fold, and either slash matches the other, so //SRV equals \\srv.
bool same_root_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i];
    const char y = b[i];
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (is_separator(x) && is_separator(y)) continue;
    if (lower(x) != lower(y)) return false;
  }
  return true;
}

}  // namespace

std::string windows_path_join(std::string_view base, std::string_view path) {
  const std::string_view path_root = root_name(path);
  const std::string_view rest = path.substr(path_root.size());
  const bool rooted = !rest.empty() && is_separator(rest[0]);
  const std::string_view base_root = root_name(base);
  if ((!path_root.empty() && rooted) ||
      (!path_root.empty() && !same_root_name(path_root, base_root))) {
    return std::string(path);
  }
  // A rooted path without its own drive keeps only the base's root: C:\a with \b gives C:\b.
  if (rooted) return std::string(base_root).append(rest);
  std::string joined(base);
  const bool ends_in_separator = !joined.empty() && is_separator(joined.back());
  // A bare drive gets no separator, because C:b is relative to the drive's current folder and C:\b
  // is not. So C: with b gives C:b, while C:\a with b gives C:\a\b.
  if (!joined.empty() && !ends_in_separator && joined.size() != base_root.size()) joined += '\\';
  return joined.append(rest);
}

}  // namespace ovrim::cli
