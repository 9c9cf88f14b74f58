/*
 * Reads and writes the process's standard streams through Win32 handles looked up anew on each
 * call. Both writers share write_all, which reports only success or failure, while the reader
 * returns a byte count or the error code. A count of zero stands for the end of the input.
 */
#include <windows.h>

#include "platform/standard_streams.hpp"

namespace ovrim::platform {

namespace {

bool write_all(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // WriteFile may take fewer bytes than asked, so the loop drops what was written and repeats; a
  // write of zero bytes fails instead of looping forever.
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(bytes.size());
    if (!::WriteFile(h, bytes.data(), want, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

void prepare_standard_streams() {}

SysResult<std::size_t> read_standard_input(std::span<std::uint8_t> buffer) {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  // A process without a standard input sees an input that has already ended.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD got = 0;
  if (::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    return static_cast<std::size_t>(got);
  }
  const DWORD error = ::GetLastError();
  // The writer closed its end of the pipe: the input has ended.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
  return Win32Failure{error};
}

bool write_standard_output(std::string_view bytes) { return write_all(STD_OUTPUT_HANDLE, bytes); }

bool write_standard_error(std::string_view bytes) { return write_all(STD_ERROR_HANDLE, bytes); }

}  // namespace ovrim::platform
