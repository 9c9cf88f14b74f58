/*
 * Reads attributes, lists folders, and deletes, appends to and reads files through the Win32 API.
 * Reading takes attributes and bytes through one handle, so both describe the same file even if
 * the path is replaced meanwhile. AppendFile keeps its handle as an integer: create_new opens it,
 * write_all needs it open, and close gives it up. Windows failures become an error with the step's
 * name and the code number.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/error_codes.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/windows/native_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 1 MiB, far below the DWORD limit, so the narrowing casts below lose nothing.
constexpr std::size_t kMaxIoChunk = 1u << 20;

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

common::Error win32_error(std::string_view step, DWORD error) {
  return common::make_error(is_not_found(error) ? kNotFound : kStorageUnavailable,
                            std::string(step) + " failed, error " + std::to_string(error));
}

std::uint64_t combine(DWORD high, DWORD low) {
  // high 1 and low 5 give 4294967296 + 5 = 4294967301; without the cast the shift would be by the
  // full width of a 32-bit DWORD.
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

PathAttributes attributes_of(DWORD attributes, std::uint64_t size, const FILETIME& written) {
  PathAttributes out;
  out.last_write = combine(written.dwHighDateTime, written.dwLowDateTime);
  out.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // True for reparse points of whatever kind, not just symbolic links and junctions.
  out.is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.is_special = (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
  out.size = size;
  return out;
}

using windows_impl::handle_of;

}  // namespace

common::Result<PathAttributes> read_path_attributes(const std::filesystem::path& path) {
  // The attributes of a link or junction are its own; the target is not visited.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return win32_error("GetFileAttributesExW", GetLastError());
  }
  return attributes_of(data.dwFileAttributes, combine(data.nFileSizeHigh, data.nFileSizeLow),
                       data.ftLastWriteTime);
}

common::Result<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder) {
  const std::wstring pattern = (folder / L"*").wstring();
  WIN32_FIND_DATAW data{};
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A missing folder gives ERROR_PATH_NOT_FOUND instead and so counts as a failure.
    if (error == ERROR_FILE_NOT_FOUND) return names;  // nothing matched "*"
    return common::make_error(kStorageUnavailable,
                              "FindFirstFileExW failed, error " + std::to_string(error));
  }
  DWORD error = ERROR_SUCCESS;
  do {
    const std::wstring_view name(data.cFileName);
    // continue goes to the loop condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    if (auto utf8 = windows_impl::to_utf8(name)) names.push_back(std::move(*utf8));
  } while (FindNextFileW(find, &data));
  // Read before FindClose, which may replace it; the loop also ends on a real failure.
  error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    return common::make_error(kStorageUnavailable,
                              "FindNextFileW failed, error " + std::to_string(error));
  }
  return names;
}

common::Status remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    // A file already gone counts as removed.
    if (!is_not_found(error)) return win32_error("DeleteFileW", error);
  }
  return {};
}

common::Result<AppendFile> AppendFile::create_new(const std::filesystem::path& path) {
  // Append access without FILE_WRITE_DATA puts writes at the end of the file, and CREATE_NEW fails
  // if the name exists.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_error("CreateFileW", GetLastError());
  AppendFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  return file;
}

common::Status AppendFile::write_all(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return common::make_error(kStorageUnavailable, "file not open");
  while (!bytes.empty()) {
    // 2500000 bytes go out as 1048576, 1048576 and 402848; after a failure the parts already
    // written stay in the file.
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxIoChunk));
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) {
      return win32_error("WriteFile", GetLastError());
    }
    // A success that wrote nothing would otherwise repeat forever.
    if (written == 0) return win32_error("WriteFile", ERROR_WRITE_FAULT);
    bytes = bytes.subspan(written);
  }
  return {};
}

void AppendFile::close() {
  if (is_open()) CloseHandle(handle_of(std::exchange(handle_, -1)));
}

common::Result<FileRead> read_file_nofollow(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  // OPEN_REPARSE_POINT opens a link itself and not its target; BACKUP_SEMANTICS is needed to open
  // a directory.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32_error("CreateFileW", GetLastError());
  FileRead out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    auto error = win32_error("GetFileInformationByHandle", GetLastError());
    CloseHandle(h);
    return error;
  }
  out.attributes = attributes_of(
      info.dwFileAttributes, combine(info.nFileSizeHigh, info.nFileSizeLow), info.ftLastWriteTime);
  // A directory or link returns its attributes with empty bytes, not an error.
  if (!out.attributes.is_directory && !out.attributes.is_link) {
    std::string buffer(kMaxIoChunk, '\0');
    // Reads to the end of the file or to max_bytes, whichever comes first; a longer file is cut
    // without an error, and attributes.size still holds the full length.
    while (out.bytes.size() < max_bytes) {
      const auto want =
          static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), max_bytes - out.bytes.size()));
      DWORD got = 0;
      if (!ReadFile(h, buffer.data(), want, &got, nullptr)) {
        auto error = win32_error("ReadFile", GetLastError());
        CloseHandle(h);
        return error;
      }
      if (got == 0) break;
      out.bytes.append(buffer.data(), got);
    }
  }
  CloseHandle(h);
  return out;
}

}  // namespace ovrim::platform
