/*
 * Answers a session's connect state from the sessions table, read afresh on every call, and gives
 * nothing when no line names the session.
 */
#include "platform/linux/session_table.hpp"
#include "platform/pipe_caller.hpp"
#include "platform/session_state.hpp"

namespace ovrim::platform {

std::optional<std::vector<std::uint8_t>> query_session_connect_state(std::uint32_t session) {
  const auto line = linux_impl::find_session(linux_impl::read_session_table(), session);
  if (!line) return std::nullopt;
  const std::uint32_t state = line->active ? kSessionActive : kSessionDisconnected;
  // Four bytes with the lowest first; the cast drops whatever a state constant holds above 255.
  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(state), 0, 0, 0};
}

}  // namespace ovrim::platform
