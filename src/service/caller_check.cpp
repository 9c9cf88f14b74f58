/*
 * Decides whether a pipe client is served: it must sit in an active interactive session and run as
 * that session's user. The seat check comes first and yields the session and process, which the
 * user check then builds on. A query that fails or gives nothing ends in an error, not in a pass.
 */
#include "service/caller_check.hpp"

#include "common/utf8.hpp"
#include "platform/session_state.hpp"

namespace ovrim::service {

namespace {

// Turned away together with session 0, which Windows keeps for services.
constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

common::Error refused(const char* why) { return common::make_error("permissionDenied", why); }

// An error from the query is passed on as it is; otherwise the result is that of the conversion.
common::Result<std::string> user_text(common::Result<std::u16string> raw) {
  if (!raw) return std::move(raw).error();
  return sid_text_to_utf8(*raw);
}

// Reads exactly four bytes, lowest first: 4, 0, 0, 0 gives 4, and another length counts as not
// active. The top byte is widened before its shift, as shifting an int by 24 could reach the sign
// bit.
bool is_active_state(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 4) return false;
  const std::uint32_t state = static_cast<std::uint32_t>(bytes[0]) | bytes[1] << 8 |
                              bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return state == platform::kSessionActive;
}

}  // namespace

// The two excluded session numbers are answered without a query; a query without a result means
// not active.
bool session_is_active(std::uint32_t session, const SessionStateQuery& query) {
  if (session == 0 || session == kNoSession) return false;
  const auto state = query(session);
  return state && is_active_state(*state);
}

bool session_is_active(std::uint32_t session) {
  return session_is_active(session, platform::query_session_connect_state);
}

common::Result<CallerSeat> verify_caller_seat(platform::PipeCallerQueries& queries) {
  const auto session = queries.client_session_id();
  if (!session) return refused("client session unknown");
  if (*session == 0 || *session == kNoSession) return refused("not an interactive session");
  const auto state = queries.session_connect_state(*session);
  if (!state || !is_active_state(*state)) return refused("session not active");
  const auto pid = queries.client_process_id();
  if (!pid || *pid == 0) return refused("client process unknown");
  return CallerSeat{*session, *pid};
}

common::Result<Requester> verify_caller_user(platform::PipeCallerQueries& queries,
                                             const CallerSeat& seat) {
  auto caller = user_text(queries.client_user_sid());
  if (!caller) return std::move(caller).error();
  // Tested before the session's user is looked up, so the system account is refused whatever that
  // lookup would give.
  if (*caller == kSystemSid) return refused("the system account is never served");
  auto session_user = user_text(queries.session_user_sid(seat.session));
  if (!session_user) return std::move(session_user).error();
  // Both sides went through `user_text`, so the same account compares equal as text.
  if (*caller != *session_user) return refused("caller is not the session's user");
  return Requester{std::move(*caller), seat.session, seat.pid};
}

// Stops at the first failure: without a valid seat the user queries are not made.
common::Result<Requester> verify_pipe_client(platform::PipeCallerQueries& queries) {
  const auto seat = verify_caller_seat(queries);
  if (!seat) return seat.error();
  return verify_caller_user(queries, *seat);
}

}  // namespace ovrim::service
