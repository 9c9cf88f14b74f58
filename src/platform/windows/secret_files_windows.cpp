/*
 * Reads a whole file into a SecretBytes buffer, up to a size limit set by the caller. The path is
 * opened once, and the type check, size and content all come from that handle. A file over the
 * limit is not an error: the result then holds its size and no bytes.
 */
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/secret_files.hpp"

namespace ovrim::platform {

namespace {

constexpr std::size_t kReadChunk = 65536;

// An error number not named here, such as a sharing violation, is reported as storageUnavailable.
common::Error secret_file_error(std::string_view step, DWORD error) {
  std::string_view code = "storageUnavailable";
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) code = "notFound";
  if (error == ERROR_ACCESS_DENIED) code = "permissionDenied";
  return common::make_error(code, std::string(step) + " failed, error " + std::to_string(error));
}

// Reads the rest of the file, at most max_bytes in all.
common::Status read_content(HANDLE h, std::uint64_t max_bytes, common::SecretBytes& bytes) {
  std::size_t filled = 0;
  // With max_bytes at 100000 the requests are at most 65536 and then 34464 bytes, so the buffer
  // never grows past the limit.
  while (filled < max_bytes) {
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(kReadChunk, max_bytes - filled));
    bytes.resize(filled + want);
    DWORD got = 0;
    if (!ReadFile(h, bytes.data() + filled, want, &got, nullptr)) {
      return secret_file_error("ReadFile", GetLastError());
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    filled += got;
  }
  // Cuts off the part of the last request that was not filled.
  bytes.resize(filled);
  return {};
}

}  // namespace

common::Result<SecretFileRead> read_secret_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which is then refused.
  HANDLE h = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return secret_file_error("CreateFileW", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // Built before CloseHandle, which could replace the last error.
    auto error = secret_file_error("GetFileInformationByHandle", GetLastError());
    CloseHandle(h);
    return error;
  }
  // The backup flag lets folders open as well, so they are turned away here, along with pipes and
  // devices.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return common::make_error("permissionDenied", "not a plain file");
  }
  SecretFileRead out;
  // Joins the two halves: high 1 and low 5 give 4294967301.
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (out.size <= max_bytes) {
    out.bytes.reserve(static_cast<std::size_t>(out.size));
    // Reads up to max_bytes instead of out.size, so if the file changes after the size was taken,
    // the two can differ.
    if (auto status = read_content(h, max_bytes, out.bytes); !status) {
      CloseHandle(h);
      return std::move(status).error();
    }
  }
  CloseHandle(h);
  return out;
}

}  // namespace ovrim::platform
