#pragma once
// Who sent a service-pipe request, and the check that only the user of an active interactive
// session is served: the client's session must be a real one (neither 0 nor 0xFFFFFFFF) and
// connected, its process id known, and the user of the client's token must be the user logged on
// to that session. The system answers the questions (platform/pipe_caller.hpp); the rules are here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/pipe_caller.hpp"

namespace ovrim::service {

struct Requester {
  std::string owner;  // SID text of the client's token user
  std::uint32_t session = 0;
  std::uint32_t pid = 0;

  friend bool operator==(const Requester&, const Requester&) = default;
};

// The SID of the local system account. It is never a pipe client the service serves, whatever
// session it appears in.
inline constexpr std::string_view kSystemSid = "S-1-5-18";

// The check, in the order the questions are asked; the first failing step ends it with
// "permissionDenied" (or "invalidConfiguration" for malformed SID text). These words never reach
// the client: a refused caller's connection is closed without a reply.
common::Result<Requester> verify_pipe_client(platform::PipeCallerQueries& queries);

// The check in two halves, for a session that checks its caller as early as it can. The first
// asks only what the system knows as soon as a client connects (its session, that session's
// state, its process id); the second reads the client's token, which the system lets a server
// read only once the client has written something. verify_pipe_client is the two in a row.
struct CallerSeat {
  std::uint32_t session = 0;
  std::uint32_t pid = 0;
};
common::Result<CallerSeat> verify_caller_seat(platform::PipeCallerQueries& queries);
common::Result<Requester> verify_caller_user(platform::PipeCallerQueries& queries,
                                             const CallerSeat& seat);

// Whether `session` is an active interactive session: an id from 1 to 4294967294 whose connect
// state (asked of `query`, the system by default) is exactly 4 bytes that read active. Every
// failure gives false.
using SessionStateQuery = std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t)>;
bool session_is_active(std::uint32_t session);
bool session_is_active(std::uint32_t session, const SessionStateQuery& query);

using platform::sid_text_to_utf8;

}  // namespace ovrim::service
