#pragma once
// The file-system facts an application path is judged by: the path's final form on disk (links
// followed) with the attributes and reparse tag of that final form, the system folder as the
// "SystemRoot" variable names it, and the running program's own path. Raw facts only; the rules
// that judge them live with their callers.
//
// Windows: CreateFileW (FILE_FLAG_BACKUP_SEMANTICS, so folders open too),
// GetFinalPathNameByHandleW, GetFileInformationByHandleEx(FileAttributeTagInfo) on the final path
// opened as a reparse point, GetEnvironmentVariableW and QueryFullProcessImageNameW. Linux
// stand-in: drive C: is the simulated machine root $OVRIM_ROOT. "C:\a\b" is $OVRIM_ROOT/a/b,
// resolved with its links; a final form outside the root does not exist. A program running from
// outside the root is taken to run from the installation folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::platform {

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
// Set in the tags of symbolic links, junctions and mount points.
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

struct ResolvedPath {
  std::string final_path;  // UTF-8, as the system writes it (may carry "\\?\")
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
};

// Nothing when the path does not exist, cannot be opened, or its final form's metadata cannot be
// read.
std::optional<ResolvedPath> resolve_final_path(std::string_view path);

// The "SystemRoot" environment variable as UTF-8; nothing when it is unset or not valid Unicode.
std::optional<std::string> system_root_variable();

// The running program's full path as Windows path text; nothing when it cannot be named.
std::optional<std::string> own_executable_text();

// The file a Windows path text names on this machine (the stand-in maps drive C: to the root).
std::filesystem::path program_file(std::string_view windows_path);

}  // namespace ovrim::platform
