#pragma once
// Test support: files planted for a test and looked at afterwards, links never followed when
// asking whether something is there.

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace ovrim::platform::testing {

// Writes `text` to `path`, creating the folders above it.
inline void plant_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The whole content, or empty when the file cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Something, a dangling link included, has that name.
inline bool present(const std::filesystem::path& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// Makes `link` a symbolic link to `target` (a folder link when `folder`); false when this system
// cannot make one.
inline bool plant_link(const std::filesystem::path& target, const std::filesystem::path& link,
                       bool folder) {
#ifdef _WIN32
  // Unprivileged creation needs developer mode; without it, and where the flag is unknown, the
  // plain call is tried.
  const DWORD kind = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !CreateSymbolicLinkW(link.c_str(), target.c_str(), kind))
    return false;
  // Wine reports success but leaves a link that is not there when looked at.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
#endif
}

}  // namespace ovrim::platform::testing
