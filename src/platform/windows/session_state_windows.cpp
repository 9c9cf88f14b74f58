/*
 * Fetches a session's connect state as raw bytes: a failed query gives no value, while a success
 * without a buffer gives an empty vector.
 */
#include <windows.h>
// windows.h first
#include <wtsapi32.h>

#include "platform/session_state.hpp"

namespace ovrim::platform {

std::optional<std::vector<std::uint8_t>> query_session_connect_state(std::uint32_t session) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  const BOOL ok = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSConnectState,
                                              &buffer, &bytes);
  std::optional<std::vector<std::uint8_t>> state;
  if (ok && buffer != nullptr) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(buffer);
    state.emplace(first, first + bytes);
  } else if (ok) {
    state.emplace();
  }
  // The system allocated the buffer, so it is released here, after its bytes were copied into the
  // result.
  if (buffer != nullptr) WTSFreeMemory(buffer);
  return state;
}

}  // namespace ovrim::platform
