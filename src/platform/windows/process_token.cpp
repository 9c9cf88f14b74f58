#include "platform/windows/process_token.hpp"

#include <windows.h>

#include <string>

#include "platform/pipe_caller.hpp"

namespace ovrim::platform::windows_impl {

namespace {

common::Error failure(std::string_view code, std::string_view step, DWORD error) {
  return common::make_error(code, std::string(step) + " failed, error " + std::to_string(error));
}

}  // namespace

common::Result<std::vector<std::uint64_t>> read_process_token_user(std::string_view failure_code) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return failure(failure_code, "OpenProcessToken", GetLastError());
  }
  DWORD reported = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &reported);
  const auto size = token_user_buffer_size(reported);
  std::vector<std::uint64_t> buffer(size ? *size / sizeof(std::uint64_t) : 0, 0);
  DWORD written = 0;
  const BOOL ok = size && GetTokenInformation(token, TokenUser, buffer.data(),
                                              static_cast<DWORD>(*size), &written);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return failure(failure_code, "GetTokenInformation", error);
  return buffer;
}

}  // namespace ovrim::platform::windows_impl
