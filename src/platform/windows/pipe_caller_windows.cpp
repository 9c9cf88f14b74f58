/*
 * Answers who is at the other end of a connected named pipe: its session, process and user SID,
 * asked of Windows through the pipe handle. The client's SID comes from briefly impersonating it
 * on the calling thread, the session user's from that session's own token. token_user_sid turns
 * both tokens into text.
 */
#include <windows.h>
// windows.h first
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/pipe_caller.hpp"
#include "platform/session_state.hpp"
#include "platform/windows/process_token.hpp"

namespace ovrim::platform {

namespace {

common::Error denied(const char* what) {
  return common::make_error("permissionDenied",
                            std::string(what) + ", error " + std::to_string(GetLastError()));
}

class WindowsCallerQueries final : public PipeCallerQueries {
 public:
  // The handle is borrowed: the PipeStream behind it must stay open as long as this object is
  // used.
  explicit WindowsCallerQueries(HANDLE pipe) : pipe_(pipe) {}

  std::optional<std::uint32_t> client_session_id() override {
    ULONG session = 0;
    if (!GetNamedPipeClientSessionId(pipe_, &session)) return std::nullopt;
    return static_cast<std::uint32_t>(session);
  }

  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t session) override {
    return query_session_connect_state(session);
  }

  std::optional<std::uint32_t> client_process_id() override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_, &pid)) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
  }

  // Nothing between the impersonation and the revert waits, so no other work ever runs on this
  // thread under the client's identity.
  common::Result<std::u16string> client_user_sid() override {
    if (!ImpersonateNamedPipeClient(pipe_)) return denied("ImpersonateNamedPipeClient");
    HANDLE token = nullptr;
    common::Result<std::u16string> sid = denied("OpenThreadToken");
    // TRUE checks access as the process, not as the client; the token of a client that connected
    // at identification level could not be opened otherwise.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
      sid = windows_impl::token_user_sid(token);
    // A thread that cannot return to the service's identity must not run anything else.
    if (!RevertToSelf()) std::abort();
    if (token != nullptr) CloseHandle(token);
    return sid;
  }

  common::Result<std::u16string> session_user_sid(std::uint32_t session) override {
    HANDLE token = nullptr;
    // Works only for a caller running as LocalSystem with the SE_TCB_NAME privilege, and fails
    // when nobody is logged on to the session.
    if (!WTSQueryUserToken(session, &token)) return denied("WTSQueryUserToken");
    auto sid = windows_impl::token_user_sid(token);
    CloseHandle(token);
    return sid;
  }

 private:
  HANDLE pipe_;
};

}  // namespace

std::unique_ptr<PipeCallerQueries> pipe_caller_queries(PipeStream& client) {
  return std::make_unique<WindowsCallerQueries>(client.native_handle());
}

}  // namespace ovrim::platform
