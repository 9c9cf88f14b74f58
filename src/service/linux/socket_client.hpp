#pragma once
// Test helpers for the service pipe's Linux socket: a temporary machine root, raw clients that
// write exactly the bytes a test chooses, and clients running as another user in a child process.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "common/uuid.hpp"
#include "pipe/frame.hpp"

namespace ovrim::service::testing {

// A machine root for one test, named by OVRIM_ROOT while it lives.
class TempRoot {
 public:
  TempRoot()
      : path_(std::filesystem::temp_directory_path() /
              ("ovrim-service-" + common::format_uuid(common::new_uuid_v4()))) {
    std::filesystem::create_directories(path_);
    ::chmod(path_.c_str(), 0755);  // other users' clients reach the socket through it
    ::setenv("OVRIM_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("OVRIM_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string socket_path() const { return (path_ / "pipe" / "OvrimVPN.v1").string(); }
  void write_sessions(const std::string& lines) const {
    std::ofstream(path_ / "sessions", std::ios::trunc) << lines;
  }

 private:
  std::filesystem::path path_;
};

inline std::string frame(std::string_view body) {
  const auto header = pipe::encode_frame_length(static_cast<std::uint32_t>(body.size()));
  return std::string(header.begin(), header.end()) + std::string(body);
}

inline std::string length_only(std::uint32_t length) {
  const auto header = pipe::encode_frame_length(length);
  return std::string(header.begin(), header.end());
}

// What a client saw: the bytes it read, and whether the service closed the connection (rather
// than leaving it open until the client gave up).
struct Seen {
  std::string bytes;
  bool closed = false;
};

inline int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the service closes the connection or `seconds` pass.
inline Seen read_to_end(int fd, int seconds = 5) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Seen seen;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      seen.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    seen.closed = n == 0 || errno == ECONNRESET;
    return seen;
  }
}

// The ordinary user the tests' clients run as (the system account is never served); the
// tests' session lists name it.
inline constexpr uid_t kTestUser = 1000;

// Runs `work` on a thread of its own whose effective uid is `uid`. Only that thread changes (the
// raw system call, unlike the C library's, leaves the process's other threads alone), and a
// socket it connects carries that uid as its peer's credentials.
template <class Work>
std::invoke_result_t<Work&> as_user(uid_t uid, Work work) {
  std::optional<std::invoke_result_t<Work&>> result;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) std::abort();
    result.emplace(work());
  }).join();
  return std::move(*result);
}

class RawClient {
 public:
  explicit RawClient(const std::string& path, uid_t uid = kTestUser)
      : fd_(as_user(uid, [&] { return connect_to(path); })) {}
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  Seen read_to_end(int seconds = 5) { return testing::read_to_end(fd_, seconds); }
  // Whether the service has closed its end or sent something, without waiting.
  bool heard_anything() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Sends `request` from a child process running as `uid` and gives what it read back.
inline Seen exchange_as(uid_t uid, const std::string& socket_path, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = connect_to(socket_path);
    if (fd < 0) ::_exit(4);
    // A caller the service refuses may be closed before its request is written: the write then
    // fails, and the read below sees the close.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
    }
    ::_exit(n == 0 || errno == ECONNRESET ? 0 : 7);
  }
  ::close(out[1]);
  Seen seen;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    seen.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  seen.closed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return seen;
}

}  // namespace ovrim::service::testing
