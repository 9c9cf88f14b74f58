/*
 * Gives the SID text of the user the process runs as, and tells whether a pipe open failed for
 * lack of access.
 */
#include <windows.h>

#include <sddl.h>

#include <cwchar>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "platform/error_codes.hpp"
#include "platform/pipe_caller.hpp"
#include "platform/process_user.hpp"
#include "platform/windows/process_token.hpp"

namespace ovrim::platform {

common::Result<std::u16string> process_user_sid() {
  auto buffer = windows_impl::read_process_token_user(kPermissionDenied);
  if (!buffer) return buffer.error();
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer->data());
  // Points into buffer, which must outlive the text conversion.
  PSID sid = user->User.Sid;
  if (sid == nullptr || !IsValidSid(sid)) return common::make_error(kPermissionDenied, "no SID");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) {
    return common::make_error(kPermissionDenied, "ConvertSidToStringSidW");
  }
  const std::size_t units = wcsnlen(text, kMaxOwnerSidUnits);
  std::u16string result(reinterpret_cast<const char16_t*>(text), units);
  LocalFree(text);
  // wcsnlen stops at the limit, so units equal to it may mean a cut text; that is refused, as is
  // text that does not convert to UTF-8.
  if (units >= kMaxOwnerSidUnits || !common::utf16_to_utf8(std::u16string_view(result))) {
    return common::make_error(kInvalidConfiguration, "SID text unusable");
  }
  return result;
}

bool is_access_denied(const PipeOpenFailure& failure) {
  return failure.os_error == ERROR_ACCESS_DENIED;
}

}  // namespace ovrim::platform
