#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/error_codes.hpp"
#include "platform/files.hpp"

namespace ovrim::platform {

namespace {

// Replacing a file that another handle has open (a reader of the old content, shared for
// deletion or not) fails with "access denied" until that handle closes; readers of our files
// hold them only briefly, so the rename is tried again for a short while.
constexpr int kRenameRetries = 10;
constexpr DWORD kRenameRetryPauseMs = 20;
// WriteFile takes a 32-bit count; larger buffers go in pieces.
constexpr std::size_t kMaxWriteChunk = 1u << 30;

common::Status failure(std::string_view step, DWORD error) {
  return common::make_error(kStorageUnavailable, std::string("write_atomic: ") + std::string(step) +
                                                     " failed, error " + std::to_string(error));
}

bool write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxWriteChunk));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {  // a write that accepts nothing would loop forever
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes = bytes.subspan(written);
  }
  return true;
}

// Creates the temporary file, fills and flushes it; it is closed on return.
common::Status fill_temporary(const std::wstring& temporary, std::span<const std::uint8_t> bytes) {
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure("create", GetLastError());
  common::Status status;
  if (!write_all(file, bytes)) {
    status = failure("write", GetLastError());
  } else if (!FlushFileBuffers(file)) {
    status = failure("flush", GetLastError());
  }
  if (!CloseHandle(file) && status.ok()) status = failure("close", GetLastError());
  if (!status.ok()) DeleteFileW(temporary.c_str());
  return status;
}

bool rename_replacing(const std::wstring& from, const std::wstring& to) {
  for (int retry = 0;; ++retry) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        retry == kRenameRetries) {
      SetLastError(error);
      return false;
    }
    Sleep(kRenameRetryPauseMs);
  }
}

}  // namespace

common::Status write_atomic(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes) {
  if (!target.has_filename()) return common::make_error(kStorageUnavailable, "no file name");
  const std::wstring temporary = temporary_path_for(target).wstring();
  if (auto status = fill_temporary(temporary, bytes); !status.ok()) return status;
  if (!rename_replacing(temporary, target.wstring())) {
    common::Status status = failure("rename", GetLastError());
    DeleteFileW(temporary.c_str());
    return status;
  }
  return {};
}

common::Status move_file_replacing(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  if (!rename_replacing(from.wstring(), to.wstring())) {
    return failure("move", GetLastError());
  }
  return {};
}

}  // namespace ovrim::platform
