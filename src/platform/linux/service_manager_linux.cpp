/*
 * Runs services as detached processes and keeps what is known about them in files. Each service
 * has a folder with a config file, a status file and, once its deletion is due, a marker file. The
 * manager checks names and hands out handles, and a handle reads the files anew on each call, so
 * handles to one service share their state through the disk alone. This code writes just
 * START_PENDING and STOPPED; RUNNING has to be reported by the service itself before stop() will
 * signal it. A status that names a process is believed only after a look at that process.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/linux/detached_spawn.hpp"
#include "platform/linux/service_config_file.hpp"
#include "platform/linux/service_layout.hpp"
#include "platform/linux/system_folder.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/service_manager.hpp"

namespace ovrim::platform {

namespace {

namespace fs = std::filesystem;
using linux_impl::StatusLine;
using linux_impl::StoredServiceConfig;

// The status line is short; no more of the file is read.
constexpr std::uint64_t kStatusBytes = 256;

// What the system reports for a service process that ended without reporting STOPPED.
constexpr std::uint32_t kExitUnexpected = kErrorProcessAborted;

// True when `pid` runs and was started as the service `name` of the machine root `root` (a
// reused process id, or the same service of another machine root, is not).
bool service_process_runs(std::uint32_t pid, std::string_view name, const fs::path& root) {
  if (!linux_impl::process_is_running(static_cast<pid_t>(pid))) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const std::string wanted_name = "OVRIM_SERVICE_NAME=" + std::string(name);
  // Both strings must equal, byte for byte, the entries that start() puts into the new process's
  // environment; change the two places together.
  const std::string wanted_root = "OVRIM_ROOT=" + root.string();
  // A process caught inside its exec shows no environment for a moment; a service always has one.
  for (int look = 0; look < 100; ++look) {
    // Opened anew in each round, since a stream that has reached the end would give nothing more.
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;  // not ours to read: trust the status line
    bool any = false;
    bool named = false;
    bool rooted = false;
    std::string entry;
    // The entries are separated by zero bytes. Whole entries are compared, so a service "Silent2"
    // does not pass for "Silent".
    while (std::getline(in, entry, '\0')) {
      any = true;
      named = named || entry == wanted_name;
      rooted = rooted || entry == wanted_root;
    }
    // The first look that shows any entry decides, and both marks must be there: the name alone
    // would also match the same service of another root.
    if (any) return named && rooted;
    ::usleep(1000);
  }
  // After 100 looks a millisecond apart, about a tenth of a second, a process that still shows no
  // environment counts as not this service.
  return false;
}

// Holds only paths and a name, no cached state and no open file. Configuration changes go through
// update(), and every decision about the process goes through read_status().
class LinuxService final : public ServiceHandle {
 public:
  LinuxService(fs::path root, fs::path folder, std::string name)
      : root_(std::move(root)), folder_(std::move(folder)), name_(std::move(name)) {}

  // Replaces the program, arguments, display name and start type. The description and the failure
  // actions stay as stored, because apply_registration() does not touch them.
  Win32Error change_config(const ServiceRegistration& registration) override {
    return update([&](StoredServiceConfig& config) {
      apply_registration(config, registration);
      return kErrorSuccess;
    });
  }

  Win32Error set_description(std::string_view description) override {
    return update([&](StoredServiceConfig& config) {
      config.description = std::string(description);
      return kErrorSuccess;
    });
  }

  Win32Error set_failure_actions(const ServiceFailureActions& actions) override {
    return update([&](StoredServiceConfig& config) {
      config.failure_actions = actions;
      // The flag is only ever switched on here; later actions without on_error_stop leave the
      // stored value as it was.
      if (actions.on_error_stop) config.non_crash_failures = true;
      return kErrorSuccess;
    });
  }

  SysResult<ServiceProcessStatus> query_status() override {
    const auto line = read_status();
    if (!line) return ServiceProcessStatus{0, 0, 0, 0};  // a status the manager cannot read
    // A stopped service reports process id 0 even where the status line still carries the old one,
    // so that callers do not act on a process that has gone.
    return ServiceProcessStatus{static_cast<std::uint32_t>(line->state), line->win32_exit_code, 0,
                                line->state == ServiceRunState::kStopped ? 0 : line->pid};
  }

  // The program path comes back quoted, as a registration made with a quoted path reads.
  SysResult<ServiceConfig> query_config() override {
    const auto config = linux_impl::read_service_config(folder_ / linux_impl::kServiceConfigFile);
    if (!config) return Win32Failure{kErrorServiceDoesNotExist};
    std::string line = std::string("\"").append(config->binary_path).append("\"");
    // Arguments are quoted one at a time, since a single space is all that separates them in the
    // joined line.
    for (const auto& argument : config->arguments) {
      line.append(" ").append(quote_command_argument(argument));
    }
    return ServiceConfig{kServiceWin32OwnProcess, static_cast<std::uint32_t>(config->start_type),
                         std::move(line), config->account, config->display_name};
  }

  // Every refusal comes before the first write, so a refused start leaves the status file as it
  // was. A status that cannot be read does not block a start, whereas stop() treats it as not
  // active.
  Win32Error start() override {
    if (delete_pending()) return kErrorServiceMarkedForDelete;
    const auto config = linux_impl::read_service_config(folder_ / linux_impl::kServiceConfigFile);
    if (!config) return kErrorServiceDoesNotExist;
    if (config->start_type == ServiceStartType::kDisabled) return kErrorServiceDisabled;
    const auto line = read_status();
    if (line && line->state != ServiceRunState::kStopped) return kErrorServiceAlreadyRunning;
    std::vector<std::string> arguments{config->binary_path};
    arguments.insert(arguments.end(), config->arguments.begin(), config->arguments.end());
    // The first two entries are the marks service_process_runs() looks for. Without them
    // read_status() would take the live process for a stranger and report the service as stopped.
    const std::vector<std::string> environment{"OVRIM_SERVICE_NAME=" + name_,
                                               "OVRIM_ROOT=" + root_.string(),
                                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const auto started =
        linux_impl::spawn_detached(config->binary_path, arguments, environment, [this](pid_t pid) {
          // The pid goes in with START_PENDING, so from here on a second start() is refused while
          // that process lives.
          write_status({ServiceRunState::kStartPending, static_cast<std::uint32_t>(pid), 0, 0, 0});
        });
    if (!started) {
      // The spawn error is kept as the exit code, so a later query_status() still shows why the
      // start failed.
      write_status({ServiceRunState::kStopped, 0, started.error(), 0, 0});
      return started.error();
    }
    return kErrorSuccess;
  }

  // Only asks the service to end: success means that SIGTERM was sent, not that the process has
  // gone. A service in START_PENDING is refused, because only RUNNING accepts the request.
  Win32Error stop() override {
    const auto line = read_status();
    if (!line || line->state == ServiceRunState::kStopped) return kErrorServiceNotActive;
    if (line->state != ServiceRunState::kRunning) return kErrorServiceCannotAcceptCtrl;
    if (::kill(static_cast<pid_t>(line->pid), SIGTERM) != 0) return kErrorServiceNotActive;
    return kErrorSuccess;
  }

  // A stopped service loses its folder at once. A live one only gets the marker file, which blocks
  // further changes and starts; the folder then goes in a later open_service(), after the process
  // has ended.
  Win32Error remove() override {
    if (delete_pending()) return kErrorServiceMarkedForDelete;
    const auto line = read_status();
    if (line && line->state != ServiceRunState::kStopped) {
      const std::string empty;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(empty.data());
      if (!write_atomic(folder_ / linux_impl::kServiceDeletePendingFile, {bytes, 0})) {
        return kErrorAccessDenied;
      }
      return kErrorSuccess;
    }
    std::error_code ec;
    // A folder that is already gone is no error for remove_all, so removing again through an old
    // handle succeeds.
    fs::remove_all(folder_, ec);
    return ec ? kErrorAccessDenied : kErrorSuccess;
  }

  // Only the marker's existence counts; its content is never read.
  bool delete_pending() const {
    std::error_code ec;
    return fs::exists(folder_ / linux_impl::kServiceDeletePendingFile, ec);
  }

  // The status line, with a vanished service process read as stopped. A missing file is a
  // service that never ran.
  std::optional<StatusLine> read_status() const {
    const auto read = read_file_nofollow(folder_ / linux_impl::kServiceStatusFile, kStatusBytes);
    if (!read) {
      if (read.error().code == kNotFound) return StatusLine{};
      return std::nullopt;
    }
    const auto& attributes = read->attributes;
    if (!attributes.is_regular_file()) return std::nullopt;
    const std::string& text = read->bytes;
    auto line = linux_impl::parse_status_line(text);
    // A STOPPED line is taken as it stands. Any other state claims a live process and has to be
    // confirmed.
    if (line && line->state != ServiceRunState::kStopped &&
        !service_process_runs(line->pid, name_, root_)) {
      // The correction exists only in the returned value. The file keeps its old line, so each
      // later read makes the check again.
      line = StatusLine{ServiceRunState::kStopped, line->pid, kExitUnexpected, 0, 0};
    }
    return line;
  }

  // Static, because create_service() fills a fresh config with it before any handle for the new
  // service exists. A command line "/bin/sleep 600" becomes the program "/bin/sleep" with the one
  // argument "600".
  static void apply_registration(StoredServiceConfig& config,
                                 const ServiceRegistration& registration) {
    auto elements = split_command_line(registration.command_line);
    config.binary_path = elements.empty() ? std::string() : elements.front();
    // With no elements the range is end to end, which clears the arguments; begin() + 1 on an
    // empty vector would be undefined.
    config.arguments.assign(elements.empty() ? elements.end() : elements.begin() + 1,
                            elements.end());
    config.display_name = registration.display_name;
    config.start_type = registration.start_type;
  }

 private:
  // Reads the config, lets `change` edit the copy and writes it back whole. An error from `change`
  // returns before the write, so the file keeps its old content.
  template <class Change>
  Win32Error update(Change change) {
    if (delete_pending()) return kErrorServiceMarkedForDelete;
    const auto file = folder_ / linux_impl::kServiceConfigFile;
    auto config = linux_impl::read_service_config(file);
    if (!config) return kErrorServiceDoesNotExist;
    if (const auto error = change(*config); error != kErrorSuccess) return error;
    return linux_impl::write_service_config(file, *config) ? kErrorSuccess : kErrorAccessDenied;
  }

  // The result of the write is dropped, so start() reports the outcome of the spawn alone.
  void write_status(const StatusLine& line) const {
    const std::string text = linux_impl::format_status_line(line);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    (void)write_atomic(folder_ / linux_impl::kServiceStatusFile, {bytes, text.size()});
  }

  fs::path root_;
  fs::path folder_;
  std::string name_;
};

class LinuxServiceManager final : public ServiceManager {
 public:
  LinuxServiceManager(fs::path root, fs::path services)
      : root_(std::move(root)), services_(std::move(services)) {}

  // The name is checked before it becomes part of a path, so "../Off" is refused without touching
  // the disk. The access argument is not used. Opening can also finish a pending deletion.
  SysResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name,
                                                         std::uint32_t) override {
    if (!linux_impl::is_valid_service_name(name)) return Win32Failure{kErrorInvalidName};
    auto service = handle_for(name);
    std::error_code ec;
    if (!fs::exists(folder(name) / linux_impl::kServiceConfigFile, ec)) {
      return Win32Failure{kErrorServiceDoesNotExist};
    }
    // A deleted service goes once its process has ended.
    const auto line = service->read_status();
    // All the conditions are needed: a marked service whose process lives can still be opened, and
    // one whose status cannot be read keeps its folder.
    if (service->delete_pending() && line && line->state == ServiceRunState::kStopped) {
      fs::remove_all(folder(name), ec);
      return Win32Failure{kErrorServiceDoesNotExist};
    }
    return std::unique_ptr<ServiceHandle>(std::move(service));
  }

  // Leans on open_service() to check the name, to finish a pending deletion and to find an
  // existing registration.
  SysResult<std::unique_ptr<ServiceHandle>> create_service(std::string_view name,
                                                           const ServiceRegistration& registration,
                                                           std::uint32_t access) override {
    auto existing = open_service(name, access);
    if (existing) {
      // The cast holds because open_service() hands out nothing but LinuxService objects.
      return Win32Failure{static_cast<LinuxService&>(**existing).delete_pending()
                              ? kErrorServiceMarkedForDelete
                              : kErrorServiceExists};
    }
    // Only "does not exist" may go on. An invalid name stops here, before remove_all below could
    // use it in a path.
    if (existing.error() != kErrorServiceDoesNotExist) return Win32Failure{existing.error()};
    std::error_code ec;
    fs::remove_all(folder(name), ec);  // leftovers of a registration that never completed
    if (!linux_impl::ensure_owned_folder(root_, folder(name), 0755)) {
      return Win32Failure{kErrorAccessDenied};
    }
    StoredServiceConfig config;
    LinuxService::apply_registration(config, registration);
    // Written last, since this file is what makes the folder a registered service. If creation
    // ends before it, open_service() finds no service and the next creation clears the folder.
    if (!linux_impl::write_service_config(folder(name) / linux_impl::kServiceConfigFile, config)) {
      return Win32Failure{kErrorAccessDenied};
    }
    return std::unique_ptr<ServiceHandle>(handle_for(name));
  }

 private:
  fs::path folder(std::string_view name) const {
    return linux_impl::service_folder(services_, name);
  }
  std::unique_ptr<LinuxService> handle_for(std::string_view name) const {
    return std::make_unique<LinuxService>(root_, folder(name), std::string(name));
  }

  fs::path root_;
  fs::path services_;
};

}  // namespace

// Asking for kManagerCreateService needs root and prepares the services folder. Without that flag
// nothing is created and no right is checked, so the folder may not exist yet.
SysResult<std::unique_ptr<ServiceManager>> open_service_manager(std::uint32_t access) {
  const auto root = linux_impl::machine_root();
  if (!root) return Win32Failure{kErrorPathNotFound};
  const auto services = *root / "services";
  if ((access & kManagerCreateService) != 0) {
    // Registering services is for administrators, the stand-in's root.
    if (::geteuid() != 0) return Win32Failure{kErrorAccessDenied};
    if (!linux_impl::ensure_owned_folder(*root, services, 0755)) {
      return Win32Failure{kErrorAccessDenied};
    }
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<LinuxServiceManager>(*root, services));
}

}  // namespace ovrim::platform
