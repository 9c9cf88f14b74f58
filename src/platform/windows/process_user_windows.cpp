#include <windows.h>

#include <sddl.h>

#include <cwchar>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "platform/pipe_caller.hpp"
#include "platform/process_user.hpp"

namespace ovrim::platform {

namespace {

constexpr std::string_view kPermissionDenied = "permissionDenied";
constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";

// The token's user information in a zeroed buffer of the reported size rounded up to 8 bytes.
common::Result<std::vector<std::uint64_t>> token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return common::make_error(kPermissionDenied, "OpenProcessToken");
  }
  DWORD reported = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &reported);
  const auto size = token_user_buffer_size(reported);
  std::vector<std::uint64_t> buffer(size ? *size / sizeof(std::uint64_t) : 0, 0);
  DWORD written = 0;
  const BOOL ok = size && GetTokenInformation(token, TokenUser, buffer.data(),
                                              static_cast<DWORD>(*size), &written);
  CloseHandle(token);
  if (!ok) return common::make_error(kPermissionDenied, "GetTokenInformation");
  return buffer;
}

}  // namespace

common::Result<std::u16string> process_user_sid() {
  auto buffer = token_user();
  if (!buffer) return buffer.error();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer->data());
  PSID sid = user->User.Sid;
  if (sid == nullptr || !IsValidSid(sid)) return common::make_error(kPermissionDenied, "no SID");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) {
    return common::make_error(kPermissionDenied, "ConvertSidToStringSidW");
  }
  const std::size_t units = wcsnlen(text, kMaxOwnerSidUnits);
  std::u16string result(reinterpret_cast<const char16_t*>(text), units);
  LocalFree(text);
  if (units >= kMaxOwnerSidUnits || !common::utf16_to_utf8(std::u16string_view(result))) {
    return common::make_error(kInvalidConfiguration, "SID text unusable");
  }
  return result;
}

bool is_access_denied(const PipeOpenFailure& failure) {
  return failure.os_error == ERROR_ACCESS_DENIED;
}

}  // namespace ovrim::platform
