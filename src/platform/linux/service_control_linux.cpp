#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/linux/service_layout.hpp"
#include "platform/linux/system_folder.hpp"
#include "platform/service_control.hpp"

namespace ovrim::platform {

namespace {

// What the dispatcher of this process knows: whether it runs, for which service, and the handler
// the service registered.
struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string name;
  ServiceControlHandler handler;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

class StatusFile final : public ServiceStatusHandle {
 public:
  // Holds the service's status lock (`lock_fd`) for as long as it lives.
  StatusFile(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  ~StatusFile() override { ::close(lock_fd_); }
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  bool report(const ServiceStatusReport& status) override {
    const std::string line = linux_impl::format_status_line(
        {status.state, static_cast<std::uint32_t>(::getpid()), status.win32_exit_code,
         status.checkpoint, status.wait_hint_ms});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    return write_atomic(path_, {bytes, line.size()}).ok();
  }

 private:
  std::filesystem::path path_;
  int lock_fd_;
};

// Hands a control signal to the registered handler; signals before the registration are dropped
// (the manager sends none before the service reports RUNNING).
void deliver(int signal_number) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
  }
  if (!handler) return;
  if (signal_number == SIGTERM) handler(kControlStop, 0);
  if (signal_number == SIGUSR1) handler(kControlPowerEvent, kPowerResumeAutomatic);
}

// The control thread: waits for control signals until the service's entry has returned.
void serve_controls(int signal_fd, int done_fd) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        deliver(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace

common::Status run_service_dispatcher(std::string_view name, std::function<void()> service_main) {
  const char* started_as = std::getenv("OVRIM_SERVICE_NAME");
  if (started_as == nullptr || name != started_as) {
    return common::make_error("serviceUnavailable", "not started by the service manager");
  }
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGUSR1);
  if (::pthread_sigmask(SIG_BLOCK, &controls, nullptr) != 0) {
    return common::make_error("serviceUnavailable", "control signals cannot be blocked");
  }
  const int signal_fd = ::signalfd(-1, &controls, SFD_CLOEXEC);
  const int done_fd = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || done_fd < 0) {
    if (signal_fd >= 0) ::close(signal_fd);
    if (done_fd >= 0) ::close(done_fd);
    return common::make_error("serviceUnavailable", "control channel unavailable");
  }
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().active = true;
    dispatcher().name = std::string(name);
  }
  std::thread service_thread([&service_main, done_fd] {
    service_main();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(done_fd, &one, sizeof one);
  });
  serve_controls(signal_fd, done_fd);
  service_thread.join();
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().active = false;
    dispatcher().handler = nullptr;
  }
  ::close(signal_fd);
  ::close(done_fd);
  return {};
}

common::Result<std::shared_ptr<ServiceStatusHandle>> register_service_control_handler(
    std::string_view name, ServiceControlHandler handler) {
  const auto services = linux_impl::services_root();
  std::lock_guard lock(dispatcher().mutex);
  if (!dispatcher().active || dispatcher().name != name || !services ||
      !linux_impl::is_valid_service_name(name)) {
    return common::make_error("serviceUnavailable", "no dispatcher for this service");
  }
  const auto folder = linux_impl::service_folder(*services, name);
  if (!linux_impl::ensure_owned_folder(services->parent_path(), folder, 0755)) {
    return common::make_error("serviceUnavailable", "service folder unavailable");
  }
  // One process of the service reports its status at a time: a second instance started while
  // the first runs must not overwrite the first's status (the manager would then take the first
  // for stopped). The lock goes with the process.
  const auto lock_path = folder / std::string(linux_impl::kServiceStatusLockFile);
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return common::make_error("serviceUnavailable", "status lock unavailable");
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return common::make_error("serviceUnavailable", "another process runs this service");
  }
  dispatcher().handler = std::move(handler);
  return std::shared_ptr<ServiceStatusHandle>(
      std::make_shared<StatusFile>(folder / std::string(linux_impl::kServiceStatusFile), lock_fd));
}

}  // namespace ovrim::platform
