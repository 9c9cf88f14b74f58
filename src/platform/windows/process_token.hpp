#pragma once
// The process token's user information, read the same way wherever the process needs its own SID.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::platform::windows_impl {

// TOKEN_USER of the process token in a zeroed buffer of the reported size rounded up to 8 bytes
// (at most kMaxTokenUserBytes); a failure carries `failure_code`.
common::Result<std::vector<std::uint64_t>> read_process_token_user(std::string_view failure_code);

// The standard string form of the SID of `token`'s user (a HANDLE) as the system writes it, cut
// at kMaxSidTextUnits units; failures carry "permissionDenied" ("invalidConfiguration" when the
// system gives no text).
common::Result<std::u16string> token_user_sid(void* token);

}  // namespace ovrim::platform::windows_impl
