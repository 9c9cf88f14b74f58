#pragma once
// Who runs this process, as a pipe client needs to know it: the SID text of the process token's
// user, and whether a failed pipe open was refused by the pipe's access list.
//
// Windows: OpenProcessToken, GetTokenInformation(TokenUser) sized by a first call, IsValidSid and
// ConvertSidToStringSidW. Linux stand-in: the effective uid, named as the pipe stand-in names
// accounts (uid 0 "S-1-5-18", any other uid u "S-1-5-21-0-0-0-<u>").

#include <string>

#include "common/result.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::platform {

// The user's SID text in UTF-16 units, shorter than kMaxOwnerSidUnits and valid UTF-16. Failures:
// "permissionDenied" (the token or its user cannot be read, or the SID is not valid),
// "invalidConfiguration" (the text is unusable).
common::Result<std::u16string> process_user_sid();

// True when the open failed because the pipe's access list refused this caller.
bool is_access_denied(const PipeOpenFailure& failure);

}  // namespace ovrim::platform
