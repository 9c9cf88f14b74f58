#pragma once
// The client end of a local service pipe. Windows: a named pipe "\\.\pipe\NAME" opened with
// CreateFileW (identification-only quality of service) and driven by overlapped I/O on the async
// runtime. Linux: the Unix-domain socket $OVRIM_ROOT/pipe/NAME; the server's credentials come from
// SO_PEERCRED, uid 0 standing for LocalSystem ("S-1-5-18") and any other uid u for
// "S-1-5-21-0-0-0-<u>".
//
// These calls hand back raw material: one open attempt and its outcome, the owner's SID text as
// read, the server's process id as reported. Retry budgets, deadlines and the owner rule are the
// caller's.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#if defined(_WIN32)
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

namespace ovrim::platform {

#if defined(_WIN32)
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::local::stream_protocol::socket;
#endif

// Desired access of the open: read and write of a file without FILE_APPEND_DATA, which on a pipe
// would be the right to create an instance.
inline constexpr std::uint32_t kPipeClientAccess = 0x0012019b;
// FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION: the server may identify
// the client but not impersonate it.
inline constexpr std::uint32_t kPipeClientFlags = 0x40110000;
// Longest owner SID text that is read, in UTF-16 units; a text that does not end within them is
// handed back with exactly this many units.
inline constexpr std::size_t kMaxOwnerSidUnits = 192;

enum class PipeOpenFault {
  kBusy,      // every instance is in use (ERROR_PIPE_BUSY; a full listen queue on Linux)
  kNotFound,  // no such pipe, or nobody serves it
  kFailed,    // any other failure, registration with the runtime included
};

struct PipeOpenFailure {
  PipeOpenFault fault;
  int os_error;  // the system's error number; never leaves the process
};

// One attempt to open the pipe named "\\.\pipe\NAME", registered with the executor's I/O driver.
// Does not wait.
std::variant<PipeStream, PipeOpenFailure> open_pipe_once(const asio::any_io_executor& executor,
                                                         std::string_view pipe_name);

// The owner of the pipe object as SID text in UTF-16 units, at most kMaxOwnerSidUnits of them;
// nothing when the owner cannot be read or is not a valid SID.
std::optional<std::u16string> read_pipe_owner_sid(PipeStream& pipe);

// The process id the system reports for the server end; nothing when the call fails.
std::optional<std::uint32_t> pipe_server_process_id(PipeStream& pipe);

// A pipe handle opened by a blocking call, not tied to any runtime. Closed on destruction.
class PipeHandle {
 public:
  using Native = std::intptr_t;
  PipeHandle() = default;
  explicit PipeHandle(Native native) : native_(native) {}
  PipeHandle(PipeHandle&& other) noexcept : native_(other.release()) {}
  PipeHandle& operator=(PipeHandle&& other) noexcept;
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;
  ~PipeHandle();

  bool valid() const { return native_ != kInvalid; }
  Native native() const { return native_; }
  Native release() {
    const Native n = native_;
    native_ = kInvalid;
    return n;
  }

  static constexpr Native kInvalid = -1;

 private:
  Native native_ = kInvalid;
};

// One blocking open attempt with the same parameters as open_pipe_once.
std::variant<PipeHandle, PipeOpenFailure> open_pipe_blocking_once(std::string_view pipe_name);

// Waits up to `milliseconds` for an instance of the pipe to become free (WaitNamedPipeW). False
// when the wait fails or times out; Linux has no such wait and always answers false.
bool wait_named_pipe(std::string_view pipe_name, std::uint32_t milliseconds);

}  // namespace ovrim::platform
