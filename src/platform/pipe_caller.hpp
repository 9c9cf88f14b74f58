#pragma once
// What the system says about the client of a connected service-pipe instance. These queries hand
// back raw material (ids, the bytes of a session query, SID texts as the system writes them); the
// caller check of the service applies the rules.
//
// Windows: GetNamedPipeClientSessionId, WTSQuerySessionInformationW(WTSConnectState),
// GetNamedPipeClientProcessId, ImpersonateNamedPipeClient with OpenThreadToken and the token's
// TokenUser, and WTSQueryUserToken for the session's user.
//
// Linux stand-in: the peer's uid and pid from SO_PEERCRED; uid 0 is SYSTEM ("S-1-5-18"), any other
// uid u the user "S-1-5-21-0-0-0-<u>". Logon sessions are the lines of $OVRIM_ROOT/sessions,
// "<session id> <uid> <active|disconnected>" (decimal numbers, separated by blanks). A process
// belongs to the session of the first line naming its uid (no line: no session); a session's user
// and state are those of the first line naming the session. Lines of another form are skipped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::platform {

// Session connect states as the session query reports them (a 4-byte little-endian number).
inline constexpr std::uint32_t kSessionActive = 0;        // WTSActive
inline constexpr std::uint32_t kSessionDisconnected = 4;  // WTSDisconnected

// Longest SID text handed back, in UTF-16 units; a longer text is cut to exactly this many.
inline constexpr std::size_t kMaxSidTextUnits = 192;

class PipeCallerQueries {
 public:
  virtual ~PipeCallerQueries() = default;

  // The client's session id; nothing when the query fails.
  virtual std::optional<std::uint32_t> client_session_id() = 0;
  // The bytes the system returns for the connect state of `session`; nothing when it fails.
  virtual std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t session) = 0;
  // The client's process id as reported; nothing when the query fails.
  virtual std::optional<std::uint32_t> client_process_id() = 0;
  // The SID text of the client's token user, read under the client's identity; the calling
  // thread has its own identity back when this returns, whatever the outcome. Failures carry
  // "permissionDenied" ("invalidConfiguration" when the system gives no text).
  virtual common::Result<std::u16string> client_user_sid() = 0;
  // The SID text of the user logged on to `session`; failures as above.
  virtual common::Result<std::u16string> session_user_sid(std::uint32_t session) = 0;
};

// The queries for the client of `client`, which must stay open while they are used.
std::unique_ptr<PipeCallerQueries> pipe_caller_queries(PipeStream& client);

// Largest TokenUser information the service reads, in bytes.
inline constexpr std::uint32_t kMaxTokenUserBytes = 8192;

// The buffer for a token's user information whose size the system reported: nothing for 0 or
// above kMaxTokenUserBytes, else the size rounded up to a multiple of 8.
std::optional<std::size_t> token_user_buffer_size(std::uint32_t reported);

// A SID text as the system wrote it, as UTF-8: "invalidConfiguration" when it fills all
// kMaxSidTextUnits units (no end within them) or is not valid UTF-16.
common::Result<std::string> sid_text_to_utf8(const std::u16string& text);

}  // namespace ovrim::platform
