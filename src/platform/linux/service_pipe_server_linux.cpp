#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/linux/pipe_socket_path.hpp"
#include "platform/linux/system_folder.hpp"
#include "platform/service_pipe_server.hpp"

namespace ovrim::platform {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

common::Error unavailable(std::string detail) {
  return common::make_error("serviceUnavailable", detail);
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether a listener still answers at `path`. Only a refused connection (or a socket file that has
// gone) counts as no listener; anything unclear counts as a live one.
bool socket_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const auto address = socket_address(path);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  return result == 0 || (error != ECONNREFUSED && error != ENOENT);
}

// The name's lock and listening socket, shared by the instances of one pipe name in this process.
class SharedListener {
 public:
  SharedListener(const asio::any_io_executor& executor, std::string path, int lock_fd)
      : acceptor_(executor), path_(std::move(path)), lock_fd_(lock_fd) {}
  SharedListener(const SharedListener&) = delete;
  SharedListener& operator=(const SharedListener&) = delete;

  ~SharedListener() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    struct stat now {};
    if (bound_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_dev_ &&
        now.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
    ::close(lock_fd_);
  }

  common::Status listen() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unavailable("socket: errno " + std::to_string(errno));
    const auto address = socket_address(path_);
    struct stat bound {};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::lstat(path_.c_str(), &bound) != 0) {
      const int error = errno;
      ::close(fd);
      return unavailable("bind: errno " + std::to_string(error));
    }
    bound_ = true;
    bound_dev_ = bound.st_dev;
    bound_ino_ = bound.st_ino;
    asio::error_code ec;
    if (::chmod(path_.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      return unavailable("listen: errno " + std::to_string(errno));
    }
    acceptor_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return unavailable("register: " + std::to_string(ec.value()));
    }
    return {};
  }

  Acceptor& acceptor() { return acceptor_; }

 private:
  Acceptor acceptor_;
  std::string path_;
  int lock_fd_;
  bool bound_ = false;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
};

// Takes the name: its lock without waiting, then clears a stale socket file.
common::Result<std::shared_ptr<SharedListener>> take_name(const asio::any_io_executor& executor,
                                                          const std::string& path) {
  // The pipe folder belongs to the service's account and nobody else may write to it: another
  // user who could would be able to put their own socket in place of the service's.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (auto made = linux_impl::ensure_owned_folder(folder.parent_path(), folder, 0755); !made) {
    return unavailable("pipe folder: " + std::string(made.code()));
  }
  const std::string lock_path = path + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return unavailable("lock file: errno " + std::to_string(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return unavailable("pipe name held by another listener");
  }
  auto listener = std::make_shared<SharedListener>(executor, path, lock_fd);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || socket_answers(path)) {
      return unavailable("pipe name held by something else");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return unavailable("stale socket: errno " + std::to_string(errno));
    }
  } else if (errno != ENOENT) {
    return unavailable("pipe path: errno " + std::to_string(errno));
  }
  if (auto status = listener->listen(); !status) return std::move(status).error();
  return listener;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SharedListener>> listeners;
};

Registry& registry() {
  static Registry r;
  return r;
}

class LinuxPipeInstance final : public PipeInstance {
 public:
  LinuxPipeInstance(const asio::any_io_executor& executor, std::shared_ptr<SharedListener> listener)
      : listener_(std::move(listener)), peer_(std::make_shared<PipeStream>(executor)) {}
  ~LinuxPipeInstance() override { LinuxPipeInstance::close(); }

  void wait_for_client(std::function<void(PipeWaitOutcome)> done) override {
    if (!listener_) {
      done(ECANCELED);
      return;
    }
    waiting_ = std::make_shared<bool>(true);
    listener_->acceptor().async_accept(
        *peer_, [peer = peer_, waiting = waiting_, done = std::move(done)](asio::error_code ec) {
          *waiting = false;
          done(!ec ? 0 : (ec.value() != 0 ? ec.value() : -1));
        });
  }

  PipeStream take_client() override { return std::move(*peer_); }

  void close() override {
    if (!listener_) return;
    asio::error_code ignored;
    if (waiting_ && *waiting_) listener_->acceptor().cancel(ignored);
    if (peer_->is_open()) peer_->close(ignored);
    listener_.reset();
  }

 private:
  std::shared_ptr<SharedListener> listener_;
  std::shared_ptr<PipeStream> peer_;
  std::shared_ptr<bool> waiting_;
};

}  // namespace

common::Result<std::unique_ptr<PipeInstance>> create_pipe_instance(
    const asio::any_io_executor& executor, std::string_view pipe_name, bool first) {
  const auto path = linux_impl::pipe_socket_path(pipe_name);
  if (!path) return unavailable("no socket path for the pipe name");
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto listener = reg.listeners[*path].lock();
  if (listener && first) return unavailable("pipe name held in this process");
  if (!listener) {
    auto taken = take_name(executor, *path);
    if (!taken) return std::move(taken).error();
    listener = std::move(*taken);
    reg.listeners[*path] = listener;
  }
  return std::unique_ptr<PipeInstance>(
      std::make_unique<LinuxPipeInstance>(executor, std::move(listener)));
}

}  // namespace ovrim::platform
