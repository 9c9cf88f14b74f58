/*
 * Claims the per-user instance of the shell over a Unix socket, or passes this launch's arguments
 * to the process that already holds it. The caller takes the start-up lock and then claims: a
 * connect that succeeds leads to the hand-over, a refused or absent socket to a bind and a
 * listener thread. The sender writes its message, shuts its writing side to mark the end and waits
 * for one byte back. Both ends check the peer's uid, and each bounds the exchange by its own
 * deadline.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/exclusive_lock.hpp"
#include "platform/user_private_dir.hpp"
#include "shell/launch_message.hpp"
#include "shell/single_instance.hpp"

namespace ovrim::shell {

namespace {

constexpr char kLockName[] = "startup.lock";
constexpr char kSocketName[] = "instance.sock";
constexpr char kAck = '1';

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    // Worked out anew on each turn, so interruptions by signals do not lengthen the wait. The cast
    // drops fractions: 0.9 ms left already counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool peer_is_me(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer's message. A failed query counts as
  // another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& out) {
  const std::string s = path.string();
  // sun_path has 108 bytes on Linux and the closing zero needs one: a path of 107 characters fits,
  // one of 108 is refused rather than cut to another name.
  if (s.size() >= sizeof out.sun_path) return false;
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  std::memcpy(out.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads until the peer shuts its side, at most kMaxLaunchMessageBytes + 1 bytes.
std::optional<std::string> read_message(int fd, Deadline deadline) {
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxLaunchMessageBytes) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero bytes means the peer shut its writing side, the only end mark a message has.
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;  // too long: the reader refuses it whole
}

bool write_all(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, which ends the process by default.
    // send may take only part of the data; the rest goes round again.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class FileStartupLock final : public StartupLock {
 public:
  explicit FileStartupLock(platform::ExclusiveFileLock lock) : lock_(std::move(lock)) {}

 private:
  platform::ExclusiveFileLock lock_;
};

class SocketListener final : public InstanceListener {
 public:
  SocketListener(Fd listen_fd, std::filesystem::path path, LaunchCallback on_launch)
      : listen_(std::move(listen_fd)), path_(std::move(path)), on_launch_(std::move(on_launch)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The byte in the pipe ends the thread's poll; the join then waits for a client being served and
  // its callback. The listener must therefore not be destroyed from within on_launch, as a thread
  // cannot join itself. Once the path is removed, a later connect finds ENOENT.
  ~SocketListener() override {
    if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      Fd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      // Another user's process may connect to the socket path only if the folder lets it; the
      // peer check refuses it anyway.
      if (!peer_is_me(client.get())) continue;
      // One deadline covers both reading and answering, because clients are served one at a time
      // and a silent one holds up the others.
      const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
      const auto text = read_message(client.get(), deadline);
      if (!text) continue;
      auto launch = decode_launch_message(*text);
      if (!launch) continue;
      // The answer goes out before the callback runs, so the sender may end before its launch has
      // been acted on. Text that is incomplete or does not decode gets no answer.
      write_all(client.get(), std::string_view(&kAck, 1), deadline);
      if (on_launch_) on_launch_(std::move(*launch));
    }
  }

  Fd listen_;
  Fd wake_read_;
  Fd wake_write_;
  std::filesystem::path path_;
  LaunchCallback on_launch_;
  std::thread thread_;
};

// Hands `message` to the instance listening on `fd`; the instance answers with one byte.
common::Status hand_over(int fd, const std::string& message) {
  if (!peer_is_me(fd)) return common::make_error("untrustedPeer", "instance of another user");
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  if (!write_all(fd, message, deadline)) return common::make_error("timeout", "hand-over write");
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  // A peer that closes without answering makes recv return 0, which is reported as "timeout" just
  // like silence until the deadline.
  if (!wait_ready(fd, POLLIN, deadline) || ::recv(fd, &ack, 1, 0) != 1 || ack != kAck) {
    return common::make_error("timeout", "no answer from the running instance");
  }
  return {};
}

}  // namespace

common::Result<std::filesystem::path> shell_runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder;
  // An unset, empty or relative value is passed over. For uid 1000 with /tmp as the temporary
  // folder the fallback is /tmp/ovrimvpn-1000.
  if (xdg && *xdg == '/') {
    folder = std::filesystem::path(xdg) / "ovrimvpn";
  } else {
    folder = std::filesystem::temp_directory_path() / ("ovrimvpn-" + std::to_string(::getuid()));
  }
  if (auto st = platform::create_user_private_directory(folder); !st) return std::move(st).error();
  return folder;
}

common::Result<std::unique_ptr<StartupLock>> take_startup_lock(
    const std::filesystem::path& runtime_folder, const common::Clock& clock,
    const SleepFor& sleep) {
  // Filled by the attempt that succeeds; the wait returns success only after such an attempt, so
  // *held has a value below.
  std::optional<platform::ExclusiveFileLock> held;
  const auto path = runtime_folder / kLockName;
  auto st = wait_for_startup_lock(
      [&]() -> common::Result<bool> {
        auto lock = platform::ExclusiveFileLock::acquire(path);
        if (!lock) return false;
        held.emplace(std::move(*lock));
        return true;
      },
      clock, sleep);
  if (!st) return std::move(st).error();
  return std::unique_ptr<StartupLock>(new FileStartupLock(std::move(*held)));
}

common::Result<InstanceClaim> claim_instance(const std::filesystem::path& runtime_folder,
                                             const SecondLaunch& self, LaunchCallback on_launch) {
  const auto path = runtime_folder / kSocketName;
  sockaddr_un addr{};
  if (!socket_address(path, addr)) return common::make_error("unavailable", "socket path too long");
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return common::make_error("unavailable", "socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    auto message = encode_launch_message(self);
    if (!message) return std::move(message).error();
    if (auto st = hand_over(fd.get(), *message); !st) return std::move(st).error();
    return InstanceClaim{};
  }
  // These two mean that nobody listens: a socket file without a listener, or no file. On another
  // error the path must stay, since an instance may still be using it.
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return common::make_error("unavailable", "connect errno " + std::to_string(errno));
  }
  // Nobody listens: a socket left by an instance that ended goes. The start-up lock is held, so
  // no other launch binds in between.
  ::unlink(path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The mode is set before listen, so connects are refused until the file has it.
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
    return common::make_error("unavailable", "bind errno " + std::to_string(errno));
  }
  InstanceClaim claim;
  claim.listener =
      std::make_unique<SocketListener>(std::move(listener), path, std::move(on_launch));
  return claim;
}

}  // namespace ovrim::shell
