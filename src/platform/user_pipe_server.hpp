#pragma once
// The server end of a pipe that belongs to one user: only that user may open it, and the user is
// its owner, so a client's owner check accepts it.
//
// Windows: every instance is a named-pipe instance (duplex, overlapped, byte mode, remote clients
// refused, 255 instances, 64 KiB buffers, default time-out) whose security descriptor comes from
// the SDDL "O:<SID>D:P(A;;FA;;;<SID>)": the user owns it and a protected access list admits the
// user alone. The first instance may ask for FILE_FLAG_FIRST_PIPE_INSTANCE.
//
// Linux stand-in: the Unix-domain socket $OVRIM_ROOT/pipe/NAME with the naming rules of the
// service pipe's stand-in, of mode 0600, owned by the serving uid. The socket is bound inside a
// fresh 0700 folder and moved into place, so it never exists with a wider mode. A client whose
// SO_PEERCRED uid differs from the server's (only root passes the mode) is closed before the
// server sees it, and the instance waits on, as a client the access list refuses never connects.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/service_pipe_server.hpp"

namespace ovrim::platform {

enum class PipeCreateFault {
  kAccessDenied,  // also: the name is held by another first instance (Windows), no descriptor
  kAddressInUse,  // the name is held elsewhere (the stand-in's form of the refusal)
  kOther,
};

struct PipeCreateFailure {
  PipeCreateFault fault;
  std::string text;  // for this process's diagnostics
  int os_error = 0;  // the system's error number, 0 when there is none
};

using UserPipeInstance = std::variant<std::unique_ptr<PipeInstance>, PipeCreateFailure>;

// One listening instance of `pipe_name` for the user `sid_text`, registered with `executor`.
UserPipeInstance create_user_pipe_instance(const asio::any_io_executor& executor,
                                           std::string_view pipe_name, std::string_view sid_text,
                                           bool first);

// The security descriptor text of the user's pipe.
std::string user_pipe_sddl(std::string_view sid_text);

// Whether a failed wait for a client (a PipeWaitOutcome other than 0) is one of the passing kinds
// worth an immediate new wait: access denied, broken pipe, no data, pipe not connected, and
// connection reset or aborted, not connected, would block and interrupted.
bool is_transient_wait_failure(PipeWaitOutcome outcome);

}  // namespace ovrim::platform
