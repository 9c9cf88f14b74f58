/*
 * Opens the client end of a pipe, which on Linux is a Unix-domain socket, and identifies the
 * server behind it. Both open functions make one attempt through connect_socket, which returns
 * either a connected descriptor the caller must own or a classified failure. One open function
 * wraps the descriptor in an asio stream, the other in a PipeHandle that closes it on destruction.
 * The server's owner and process id come from the socket's peer credentials.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/account_sid.hpp"
#include "platform/linux/pipe_socket_path.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::platform {

namespace {

// ENOENT means no socket file and ECONNREFUSED a socket file nobody listens on; to a caller both
// mean that there is no server. The raw errno travels along in the result.
PipeOpenFailure failure_of(int error) {
  switch (error) {
    case EAGAIN:
      return {PipeOpenFault::kBusy, error};  // the listen queue is full
    case ENOENT:
    case ECONNREFUSED:
      return {PipeOpenFault::kNotFound, error};
    default:
      return {PipeOpenFault::kFailed, error};
  }
}

// Connects a new socket to the pipe's socket without waiting: a Unix-domain connect completes at
// once or fails, and a full listen queue gives EAGAIN instead of blocking.
std::variant<int, PipeOpenFailure> connect_socket(std::string_view pipe_name) {
  const auto path = linux_impl::pipe_socket_path(pipe_name);
  if (!path) return PipeOpenFailure{PipeOpenFault::kNotFound, ENOENT};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PipeOpenFailure{PipeOpenFault::kFailed, errno};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the terminating NUL. It fits because pipe_socket_path refuses a path that
  // would leave no room for it.
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    return failure_of(error);
  }
  return fd;
}

// For the connecting side, the kernel reports the credentials the server had when it called
// listen.
std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

}  // namespace

std::variant<PipeStream, PipeOpenFailure> open_pipe_once(const asio::any_io_executor& executor,
                                                         std::string_view pipe_name) {
  auto connected = connect_socket(pipe_name);
  if (auto* failure = std::get_if<PipeOpenFailure>(&connected)) return *failure;
  const int fd = std::get<int>(connected);
  PipeStream stream(executor);
  asio::error_code ec;
  stream.assign(asio::local::stream_protocol(), fd, ec);
  // After a failed assign the stream does not own the descriptor, so it has to be closed here.
  if (ec) {
    ::close(fd);
    return PipeOpenFailure{PipeOpenFault::kFailed, ec.value()};
  }
  return stream;
}

std::optional<std::u16string> read_pipe_owner_sid(PipeStream& pipe) {
  const auto cred = peer_credentials(pipe.native_handle());
  if (!cred) return std::nullopt;
  const std::string sid = linux_impl::sid_text_for_uid(cred->uid);
  return std::u16string(sid.begin(), sid.end());
}

std::optional<std::uint32_t> pipe_server_process_id(PipeStream& pipe) {
  const auto cred = peer_credentials(pipe.native_handle());
  if (!cred) return std::nullopt;
  return static_cast<std::uint32_t>(cred->pid);
}

// Closes the descriptor held so far, then takes over the other one. The self check keeps a handle
// from closing its own descriptor.
PipeHandle& PipeHandle::operator=(PipeHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(native_));
    native_ = other.release();
  }
  return *this;
}

PipeHandle::~PipeHandle() {
  if (valid()) ::close(static_cast<int>(native_));
}

std::variant<PipeHandle, PipeOpenFailure> open_pipe_blocking_once(std::string_view pipe_name) {
  auto connected = connect_socket(pipe_name);
  if (auto* failure = std::get_if<PipeOpenFailure>(&connected)) return *failure;
  const int fd = std::get<int>(connected);
  // Owns the descriptor from here on, so the failure return below closes it too. That return reads
  // errno before the handle's destructor runs.
  PipeHandle handle(fd);
  // The caller gets an ordinary blocking socket.
  if (::fcntl(fd, F_SETFL, 0) != 0) return PipeOpenFailure{PipeOpenFault::kFailed, errno};
  return handle;
}

// Reports false at once without waiting, so the timeout has no effect.
bool wait_named_pipe(std::string_view, std::uint32_t) { return false; }

}  // namespace ovrim::platform
