/*
 * Serves named pipes over Unix sockets. A pipe name maps to a socket path, and whoever holds the
 * flock on the ".lock" file beside it owns the name. Within the process, instances of one name
 * share a listener through a registry of weak pointers, so the name is freed when its last holder
 * lets go. Each instance accepts one client at a time into its own stream: wait_for_client(), then
 * take_client(). The user variant differs in the socket's mode and in turning away clients with
 * another uid.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/linux/account_sid.hpp"
#include "platform/linux/pipe_socket_path.hpp"
#include "platform/linux/system_folder.hpp"
#include "platform/service_pipe_server.hpp"
#include "platform/user_pipe_server.hpp"

namespace ovrim::platform {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

common::Error unavailable(std::string detail) {
  return common::make_error("serviceUnavailable", detail);
}

// The path and its ending zero byte must fit into sun_path; the copy itself does not check this.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether a listener still answers at `path`. Only a refused connection (or a socket file that has
// gone) counts as no listener; anything unclear counts as a live one.
bool socket_answers(const std::string& path) {
  // Non-blocking, so a listener whose queue is full gives EAGAIN at once instead of holding up the
  // caller. That error counts as an answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a socket nothing can be learned, so the file is treated as in use and the caller
  // leaves it alone.
  if (fd < 0) return true;
  const auto address = socket_address(path);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close(), which may change errno.
  const int error = errno;
  ::close(fd);
  return result == 0 || (error != ECONNREFUSED && error != ENOENT);
}

// The name's lock and listening socket, shared by the instances of one pipe name in this process.
class SharedListener {
 public:
  // Takes over `lock_fd`: the destructor closes it, even when listen() failed or was never called.
  SharedListener(const asio::any_io_executor& executor, std::string path, int lock_fd)
      : acceptor_(executor), path_(std::move(path)), lock_fd_(lock_fd) {}
  SharedListener(const SharedListener&) = delete;
  SharedListener& operator=(const SharedListener&) = delete;

  // The lock is released last. If it went first, another process could take the name while this
  // one is still removing its socket file.
  ~SharedListener() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    struct stat now {};
    // Device and inode are compared so that only the socket bound here is removed, not a file that
    // has since taken its place.
    if (bound_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_dev_ &&
        now.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
    ::close(lock_fd_);
  }

  // Binds inside a fresh 0700 folder beside the path, gives the socket its mode there and then
  // moves it into place, so the socket is never reachable with the umask's mode.
  common::Status listen(mode_t mode) {
    // The staging folder lies in the same folder as the target, because rename() cannot move a
    // file to another file system.
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    std::string staging = folder + "/.bXXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) {
      return unavailable("staging folder: errno " + std::to_string(errno));
    }
    const std::string staged = staging + "/s";
    // After success the socket has already been moved, so the unlink finds nothing and only the
    // empty folder goes. After a failure the two calls clear what was left.
    auto status = bind_staged(staged, mode);
    ::unlink(staged.c_str());
    ::rmdir(staging.c_str());
    return status;
  }

  Acceptor& acceptor() { return acceptor_; }

 private:
  // The chain stops at the first failure, and its order matters: the mode is set and listen()
  // called before the rename, so a client that finds the path can connect with the right
  // permissions. The lstat then records which file the destructor may remove.
  common::Status bind_staged(const std::string& staged, mode_t mode) {
    // The test leaves room for the ending zero byte: with Linux's 108-byte sun_path, 107
    // characters fit and 108 do not.
    if (staged.size() >= sizeof(sockaddr_un{}.sun_path)) return unavailable("path too long");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unavailable("socket: errno " + std::to_string(errno));
    const auto address = socket_address(staged);
    struct stat bound {};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(staged.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::rename(staged.c_str(), path_.c_str()) != 0 || ::lstat(path_.c_str(), &bound) != 0) {
      const int error = errno;
      ::close(fd);
      return unavailable("bind: errno " + std::to_string(error));
    }
    // Set before the acceptor takes over, because the socket file is already in place: if assign
    // fails, the destructor still removes it.
    bound_ = true;
    bound_dev_ = bound.st_dev;
    bound_ino_ = bound.st_ino;
    asio::error_code ec;
    // On success the acceptor owns the descriptor; on failure it is still ours, hence the close
    // below.
    acceptor_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return unavailable("register: " + std::to_string(ec.value()));
    }
    return {};
  }

  Acceptor acceptor_;
  std::string path_;
  // The flock lasts as long as this descriptor is open, so closing it gives up the name.
  int lock_fd_;
  bool bound_ = false;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
};

PipeCreateFailure held_elsewhere(std::string text) {
  return {PipeCreateFault::kAddressInUse, std::move(text)};
}

PipeCreateFailure other_failure(const common::Error& error) {
  return {PipeCreateFault::kOther, error.detail};
}

// Takes the name: its lock without waiting, then clears a stale socket file.
std::variant<std::shared_ptr<SharedListener>, PipeCreateFailure> take_name(
    const asio::any_io_executor& executor, const std::string& path, mode_t mode) {
  // The pipe folder belongs to the service's account and nobody else may write to it: another
  // user who could would be able to put their own socket in place of the service's.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (auto made = linux_impl::ensure_owned_folder(folder.parent_path(), folder, 0755); !made) {
    return PipeCreateFailure{PipeCreateFault::kAccessDenied, "pipe folder: " + made.code()};
  }
  const std::string lock_path = path + ".lock";
  // The lock file is not deleted afterwards. If it were, two processes could hold locks on two
  // different files of the same name.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    return PipeCreateFailure{
        errno == EACCES ? PipeCreateFault::kAccessDenied : PipeCreateFault::kOther,
        "lock file: errno " + std::to_string(errno)};
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return held_elsewhere("pipe name held by another listener");
  }
  // From here the listener owns the lock, so every return below releases it. As nothing is bound
  // yet, its destructor leaves a foreign file at the path alone.
  auto listener = std::make_shared<SharedListener>(executor, path, lock_fd);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // A file that is not a socket is never removed, even though the lock is ours.
    if (!S_ISSOCK(existing.st_mode) || socket_answers(path)) {
      return held_elsewhere("pipe name held by something else");
    }
    // ENOENT is fine: the file vanished in between, which is what was wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return other_failure(unavailable("stale socket: errno " + std::to_string(errno)));
    }
  } else if (errno != ENOENT) {
    return other_failure(unavailable("pipe path: errno " + std::to_string(errno)));
  }
  if (auto status = listener->listen(mode); !status) return other_failure(status.error());
  return listener;
}

// The weak pointers let a listener die with its last instance. A dead entry stays in the map until
// the name is taken again.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SharedListener>> listeners;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The kernel records the uid when the client connects, so the client does not supply it. A failed
// or short answer counts as another user.
bool peer_is_this_user(PipeStream& peer) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
         length == sizeof cred && cred.uid == ::geteuid();
}

using WaitDone = std::shared_ptr<std::function<void(PipeWaitOutcome)>>;

// What a pending accept needs; shared with its handler, which may run after the instance closed.
struct AcceptState {
  std::shared_ptr<SharedListener> listener;
  std::shared_ptr<PipeStream> peer;
  bool owner_only = false;
  // True from wait_for_client() until the outcome is settled, across turned-away clients too.
  // close() uses it to tell whether an accept has to be cancelled.
  bool waiting = false;
  bool open = true;
};

// The acceptor and the peer are bound to references first, because the call moves `state` into the
// handler. The handler then keeps both alive while the accept is pending.
void accept_next(std::shared_ptr<AcceptState> state, WaitDone done) {
  auto& acceptor = state->listener->acceptor();
  auto& peer = *state->peer;
  acceptor.async_accept(
      peer, [state = std::move(state), done = std::move(done)](asio::error_code ec) mutable {
        // A client of another user is closed unserved and the wait goes on.
        if (!ec && state->owner_only && !peer_is_this_user(*state->peer)) {
          asio::error_code ignored;
          // The stream must be closed before it can serve as the target of the next accept.
          state->peer->close(ignored);
          if (state->open) {
            accept_next(std::move(state), std::move(done));
            return;
          }
          // The instance was closed in the meantime, so the wait ends as cancelled instead of
          // accepting again.
          ec = asio::error::operation_aborted;
        }
        // Cleared before the callback runs, so the callback may start another wait or close the
        // instance. The outcome is 0 for a client and otherwise the error number, for example
        // ECANCELED after a cancelled accept; -1 keeps an error with the value 0 from reading as
        // success.
        state->waiting = false;
        (*done)(!ec ? 0 : (ec.value() != 0 ? ec.value() : -1));
      });
}

class LinuxPipeInstance final : public PipeInstance {
 public:
  LinuxPipeInstance(const asio::any_io_executor& executor, std::shared_ptr<SharedListener> listener,
                    bool owner_only)
      : state_(std::make_shared<AcceptState>()) {
    state_->listener = std::move(listener);
    state_->peer = std::make_shared<PipeStream>(executor);
    state_->owner_only = owner_only;
  }
  ~LinuxPipeInstance() override { LinuxPipeInstance::close(); }

  void wait_for_client(std::function<void(PipeWaitOutcome)> done) override {
    // On a closed instance the callback runs inside this very call; otherwise it runs later, from
    // the executor.
    if (!state_->open) {
      done(ECANCELED);
      return;
    }
    state_->waiting = true;
    accept_next(state_, std::make_shared<std::function<void(PipeWaitOutcome)>>(std::move(done)));
  }

  // Meant to follow a wait that ended with 0. The moved-from stream is left closed but usable, so
  // the instance can wait for another client.
  PipeStream take_client() override { return std::move(*state_->peer); }

  void close() override {
    // Makes a repeated close harmless, which the destructor needs because it always calls close().
    if (!state_->open) return;
    state_->open = false;
    asio::error_code ignored;
    // A cancelled accept still runs its handler, so the waiting callback gets an error even though
    // the instance is closed.
    if (state_->waiting) state_->listener->acceptor().cancel(ignored);
    if (state_->peer->is_open()) state_->peer->close(ignored);
    // The listener goes with the last holder: a pending handler keeps the state until it ran.
    if (!state_->waiting) state_->listener.reset();
  }

 private:
  std::shared_ptr<AcceptState> state_;
};

// `first` demands that no instance in this process holds the name; without it the call joins the
// existing listener or takes the name itself. `mode` counts only when a listener is made, so later
// instances share the mode of the first.
std::variant<std::unique_ptr<PipeInstance>, PipeCreateFailure> create_socket_instance(
    const asio::any_io_executor& executor, std::string_view pipe_name, bool first, mode_t mode,
    bool owner_only) {
  const auto path = linux_impl::pipe_socket_path(pipe_name);
  if (!path) return PipeCreateFailure{PipeCreateFault::kOther, "no socket path for the name"};
  auto& reg = registry();
  // Held through take_name(), so two threads cannot both find no listener and try to take the same
  // name.
  std::lock_guard lock(reg.mutex);
  auto listener = reg.listeners[*path].lock();
  if (listener && first) return held_elsewhere("pipe name held in this process");
  if (!listener) {
    auto taken = take_name(executor, *path, mode);
    if (auto* failure = std::get_if<PipeCreateFailure>(&taken)) return std::move(*failure);
    listener = std::move(std::get<std::shared_ptr<SharedListener>>(taken));
    reg.listeners[*path] = listener;
  }
  return std::unique_ptr<PipeInstance>(
      std::make_unique<LinuxPipeInstance>(executor, std::move(listener), owner_only));
}

}  // namespace

// Connecting to a Unix socket needs write permission on it, so mode 0666 opens the pipe to every
// local user. All kinds of failure become the one "serviceUnavailable" error here.
common::Result<std::unique_ptr<PipeInstance>> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view pipe_name, bool first) {
  auto made = create_socket_instance(executor, pipe_name, first, 0666, false);
  if (auto* failure = std::get_if<PipeCreateFailure>(&made)) return unavailable(failure->text);
  return std::move(std::get<std::unique_ptr<PipeInstance>>(made));
}

// Two barriers apply: mode 0600 keeps other users from connecting, and the uid check at accept
// also turns away root, whom file modes do not stop, unless the server runs as root itself.
UserPipeInstance create_user_pipe_instance(const asio::any_io_executor& executor,
                                           std::string_view pipe_name, std::string_view sid_text,
                                           bool first) {
  // The stand-in's owner is the serving uid; a SID of another user cannot be served here.
  if (linux_impl::sid_text_for_uid(::geteuid()) != sid_text) {
    return PipeCreateFailure{PipeCreateFault::kAccessDenied, "untrusted_local_endpoint"};
  }
  return create_socket_instance(executor, pipe_name, first, 0600, true);
}

// Picks out errors that concern a single client or moment. Success, the ECANCELED of a closed
// instance and the fallback -1 all give false.
bool is_transient_wait_failure(PipeWaitOutcome outcome) {
  switch (outcome) {
    case EACCES:
    case EPERM:
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace ovrim::platform
