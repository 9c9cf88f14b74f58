#pragma once
// The connect state of a Windows logon session, as the system reports it: the bytes of the
// WTSConnectState query (a 4-byte number; see pipe_caller.hpp for the states). The rules that
// judge the answer live with their callers.
//
// Linux stand-in: the session's line in $OVRIM_ROOT/sessions.

#include <cstdint>
#include <optional>
#include <vector>

namespace ovrim::platform {

// Nothing when the query fails; an empty buffer when it succeeds without one.
std::optional<std::vector<std::uint8_t>> query_session_connect_state(std::uint32_t session);

}  // namespace ovrim::platform
