#pragma once
// Test support: a scripted stand-in for the service on the real Unix socket of a pipe name, under
// a temporary OVRIM_ROOT. Each accepted connection runs the next script of steps (read the
// request frame, send bytes whole or one byte at a time, run a callback, wait for the client to
// close); what each connection received is recorded. A second server runs in a child process that
// drops to another uid before it listens, so its socket is owned by that uid.

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pipe_socket_path.hpp"

namespace ovrim::platform::testing {

// A fresh OVRIM_ROOT with its "pipe" folder, set in this process's environment while it lives.
class TempRoot {
 public:
  TempRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "ovrim-pipe-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = templ;
    std::filesystem::create_directories(root_ / "pipe");
    ::setenv("OVRIM_ROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("OVRIM_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline std::string frame_header(std::uint32_t length) {
  const char h[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                     static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
  return std::string(h, 4);
}

inline std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

struct Step {
  enum class Kind { kReadFrame, kSend, kDribble, kRun, kAwaitClose };
  Kind kind;
  std::string bytes;
  std::function<void()> run;
};

inline Step read_request() { return {Step::Kind::kReadFrame, {}, {}}; }
inline Step send_bytes(std::string bytes) { return {Step::Kind::kSend, std::move(bytes), {}}; }
inline Step dribble(std::string bytes) { return {Step::Kind::kDribble, std::move(bytes), {}}; }
inline Step run(std::function<void()> f) { return {Step::Kind::kRun, {}, std::move(f)}; }
inline Step await_close() { return {Step::Kind::kAwaitClose, {}, {}}; }
using Script = std::vector<Step>;

struct ConnectionRecord {
  std::string received;  // every byte the client sent
  bool client_closed = false;
};

inline int listening_socket(std::string_view pipe_name, int backlog) {
  const auto path = linux_impl::pipe_socket_path(pipe_name);
  if (!path) throw std::runtime_error("no socket path");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  ::unlink(path->c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind");
  }
  if (backlog >= 0 && ::listen(fd, backlog) != 0) throw std::runtime_error("listen");
  return fd;
}

// Waits until `fd` is readable, or `stop` is set; false on stop.
inline bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

class FakePipeServer {
 public:
  // With `accepting` false the server listens but accepts nothing until start_accepting().
  FakePipeServer(std::string_view pipe_name, std::vector<Script> scripts, int backlog = 16,
                 bool accepting = true)
      : scripts_(std::move(scripts)), accepting_(accepting) {
    listen_fd_ = listening_socket(pipe_name, backlog);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePipeServer() {
    stop_ = true;
    accepting_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : blockers_) ::close(fd);
    ::close(listen_fd_);
  }

  // Takes the connections that fill the listen queue off it (in the calling thread, so the queue
  // has room when this returns), then lets the scripts run.
  void start_accepting() {
    for (std::size_t i = 0; i < blockers_.size(); ++i) {
      ::close(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }
    accepting_ = true;
  }

  // Connects a client that is never accepted, so that it fills the listen queue.
  int occupy_queue_slot(std::string_view pipe_name) {
    const auto path = linux_impl::pipe_socket_path(pipe_name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
    blockers_.push_back(fd);
    return fd;
  }

  // Waits until every script has run, then gives what each connection received.
  std::vector<ConnectionRecord> finish() {
    done_wait();
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  void done_wait() {
    while (!done_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void serve() {
    for (auto& script : scripts_) {
      while (!accepting_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!wait_readable(listen_fd_, stop_)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ConnectionRecord record;
      for (const auto& step : script) run_step(fd, step, record);
      ::close(fd);
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    done_ = true;
  }

  // Reads what is there (or waits for it); false at the end of the stream.
  bool read_some(int fd, std::size_t want, ConnectionRecord& record) {
    std::string buffer(want, '\0');
    if (!wait_readable(fd, stop_)) return false;
    const ssize_t n = ::recv(fd, buffer.data(), want, 0);
    if (n <= 0) {
      record.client_closed = true;
      return false;
    }
    record.received.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

  void read_exactly(int fd, std::size_t n, ConnectionRecord& record) {
    const std::size_t target = record.received.size() + n;
    while (record.received.size() < target) {
      if (!read_some(fd, target - record.received.size(), record)) return;
    }
  }

  void run_step(int fd, const Step& step, ConnectionRecord& record) {
    switch (step.kind) {
      case Step::Kind::kReadFrame: {
        const std::size_t start = record.received.size();
        read_exactly(fd, 4, record);
        if (record.received.size() < start + 4) return;
        const auto* h = reinterpret_cast<const unsigned char*>(record.received.data() + start);
        read_exactly(fd, h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::size_t>(h[3]) << 24,
                     record);
        return;
      }
      case Step::Kind::kSend:
        ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        return;
      case Step::Kind::kDribble:
        // One byte at a time, each only after the client has taken the one before.
        for (char c : step.bytes) {
          if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
          int queued = 1;
          while (!stop_ && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        }
        return;
      case Step::Kind::kRun:
        step.run();
        return;
      case Step::Kind::kAwaitClose:
        while (read_some(fd, 65536, record)) {
        }
        return;
    }
  }

  std::vector<Script> scripts_;
  std::atomic<bool> accepting_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  int listen_fd_ = -1;
  std::vector<int> blockers_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ConnectionRecord> records_;
};

// A server in a child process that binds the socket, drops to `uid`, then listens: the socket's
// credentials are those of `uid`. It serves one connection and reports how many bytes it
// received.
class ForeignOwnerServer {
 public:
  ForeignOwnerServer(std::string_view pipe_name, uid_t uid) {
    const int fd = listening_socket(pipe_name, -1);
    int ready[2];
    int result[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(result[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
          ::listen(fd, 4) != 0) {
        ::_exit(2);
      }
      const char ok = 1;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
      const int conn = ::accept(fd, nullptr, nullptr);
      std::uint64_t received = 0;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
      }
      if (::write(result[1], &received, sizeof received) != sizeof received) ::_exit(4);
      ::_exit(0);
    }
    ::close(fd);
    ::close(ready[1]);
    ::close(result[1]);
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1) throw std::runtime_error("child did not listen");
    ::close(ready[0]);
    result_fd_ = result[0];
  }
  ~ForeignOwnerServer() {
    ::close(result_fd_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Bytes the child received before the client closed.
  std::uint64_t bytes_received() {
    std::uint64_t received = ~std::uint64_t{0};
    if (::read(result_fd_, &received, sizeof received) != sizeof received) return ~std::uint64_t{0};
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    return received;
  }

 private:
  pid_t child_ = -1;
  int result_fd_ = -1;
};

}  // namespace ovrim::platform::testing
