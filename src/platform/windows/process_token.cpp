/*
 * Reads the user of an access token, either as raw TOKEN_USER bytes for the process's own token or
 * as SID text for a token passed in. Both first call GetTokenInformation without a buffer to learn
 * the size, have token_user_buffer_size check it, then call again with a zeroed buffer. The SID
 * pointer in TOKEN_USER points into that same buffer, so it is valid only while the buffer's
 * storage lives.
 */
#include "platform/windows/process_token.hpp"

#include <windows.h>
// windows.h first
#include <sddl.h>

#include <cwchar>

#include <string>

#include "platform/pipe_caller.hpp"

namespace ovrim::platform::windows_impl {

namespace {

common::Error failure(std::string_view code, std::string_view step, DWORD error) {
  return common::make_error(code, std::string(step) + " failed, error " + std::to_string(error));
}

common::Error denied(const char* what) {
  return common::make_error("permissionDenied",
                            std::string(what) + ", error " + std::to_string(GetLastError()));
}

common::Result<std::u16string> sid_text(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return denied("invalid SID");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return denied("ConvertSidToStringSidW");
  if (text == nullptr) return common::make_error("invalidConfiguration", "no SID text");
  // Longer text is cut at the limit, not refused.
  const std::size_t units = wcsnlen(text, kMaxSidTextUnits);
  std::u16string result(reinterpret_cast<const char16_t*>(text), units);
  LocalFree(text);
  return result;
}

}  // namespace

// The token stays open; the caller closes it.
common::Result<std::u16string> token_user_sid(void* token) {
  DWORD reported = 0;
  // Expected to fail: with no buffer it only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &reported);
  const auto size = token_user_buffer_size(reported);
  if (!size) return common::make_error("permissionDenied", "token user size out of bounds");
  std::vector<std::uint64_t> buffer(*size / sizeof(std::uint64_t), 0);  // zero-filled, aligned
  DWORD written = 0;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(*size), &written)) {
    return denied("GetTokenInformation");
  }
  return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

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
  // With no usable size the buffer is empty and the second call is skipped, leaving ok false.
  const BOOL ok = size && GetTokenInformation(token, TokenUser, buffer.data(),
                                              static_cast<DWORD>(*size), &written);
  // Saved because CloseHandle may overwrite it.
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return failure(failure_code, "GetTokenInformation", error);
  return buffer;
}

}  // namespace ovrim::platform::windows_impl
