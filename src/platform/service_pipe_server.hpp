#pragma once
// The server end of a local service pipe: listening instances that wait for one client each.
//
// Windows: every instance is a named-pipe instance of "\\.\pipe\NAME" (CreateNamedPipeW, duplex,
// overlapped, byte mode, remote clients refused, 64 KiB buffers) with the service's security
// descriptor; the first one is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so it fails when
// anybody else already holds the name. The wait is an overlapped ConnectNamedPipe.
//
// Linux stand-in: the pipe is the Unix-domain socket $OVRIM_ROOT/pipe/NAME, connectable by every
// local user (mode 0666: as the pipe's access list admits interactive users, the caller check
// does the gating). The instances of one name in this process share one listening socket; each
// instance is one pending accept. Holding the name means holding an exclusive lock on the file
// $OVRIM_ROOT/pipe/NAME.lock (flock) for as long as the listening socket lives. The first
// instance takes that lock without waiting; when another listener holds it, or when a socket at
// the path still accepts connections, or when something other than a socket sits there, the name
// is held elsewhere and the instance fails. Only a socket whose listener is gone (the lock free
// and the connection refused) is a stale leftover; it is removed and replaced. The socket file is
// removed when the last instance closes, unless it has been replaced meanwhile.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::platform {

// The service pipe's security: owner and group SYSTEM; a protected access list granting SYSTEM
// full access and interactive users read and write access without the right to create instances.
inline constexpr std::string_view kServicePipeSddl = "O:SYG:SYD:P(A;;FA;;;SY)(A;;0x0012019b;;;IU)";
inline constexpr std::uint32_t kServicePipeBufferSize = 65536;

// The outcome of one wait for a client: 0 when a client is connected (also one that connected
// before the wait began, or has left again since), else the system's error number, or -1 when
// the failure carries none.
using PipeWaitOutcome = int;

// One listening instance. Its calls must come from one thread at a time (the run loop's strand).
class PipeInstance {
 public:
  virtual ~PipeInstance() = default;

  // Starts waiting for a client. `done` is called exactly once, through the instance's executor.
  // Closing the instance ends a pending wait with an error.
  virtual void wait_for_client(std::function<void(PipeWaitOutcome)> done) = 0;

  // After a wait that gave 0: the connected client's stream, taken out of the listener.
  virtual PipeStream take_client() = 0;

  // Closes the instance; a client that is still connecting to it fails.
  virtual void close() = 0;
};

// Creates a listening instance of "\\.\pipe\NAME" registered with `executor`. "permissionDenied"
// when the security descriptor cannot be built; "serviceUnavailable" when the instance cannot be
// created (with `first`: also when the name is held elsewhere) or registered.
common::Result<std::unique_ptr<PipeInstance>> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view pipe_name, bool first);

}  // namespace ovrim::platform
