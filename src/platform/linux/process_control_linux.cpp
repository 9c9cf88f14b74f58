/*
 * Lists, opens, inspects and ends processes through /proc and pidfds, reporting failures as
 * Windows error codes. open_process pairs a process id with a pidfd. Waiting, ending and exit
 * codes use the pidfd, which stays tied to one process, while the image path and the start time
 * must be read from /proc by number. Those two therefore read first and then check through the
 * pidfd that the process still runs, as its number could otherwise belong to a newer process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/errno_win32.hpp"
#include "platform/process_control.hpp"

namespace ovrim::platform {

namespace {

using linux_impl::win32_error_from_errno;

// The kernel adds this to the exe link once the program's file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

int pidfd_of(std::intptr_t native) { return static_cast<int>(native); }

// The target of /proc/<pid>/exe, without the mark of a deleted file.
SysResult<std::string> read_exe_link(std::uint32_t pid) {
  std::string buffer(PATH_MAX, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0)
    return Win32Failure{errno == ENOENT ? kErrorInvalidParameter : win32_error_from_errno(errno)};
  // readlink writes no terminating NUL, so the returned count alone gives the length.
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.size() > kDeletedSuffix.size() &&
      buffer.compare(buffer.size() - kDeletedSuffix.size(), kDeletedSuffix.size(),
                     kDeletedSuffix) == 0) {
    buffer.resize(buffer.size() - kDeletedSuffix.size());
  }
  return buffer;
}

// Falls back to comm when the exe link can't be read, as for kernel threads. The kernel keeps comm
// to 15 characters, so that name may be shortened. The result is empty if both fail.
std::string exe_name_of(std::uint32_t pid) {
  if (auto path = read_exe_link(pid)) {
    const auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
  }
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A pidfd becomes readable when its process ends; the zero timeout makes this a check without
// waiting.
bool has_ended(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace

void ProcessHandle::close() {
  // The -1 left by an earlier close makes a second call do nothing.
  if (native_ == -1) return;
  ::close(pidfd_of(native_));
  native_ = -1;
}

WaitResult ProcessHandle::wait(std::chrono::milliseconds timeout) {
  // poll takes an int and waits forever on a negative value, so the timeout is kept within 0 to
  // INT_MAX: -5 ms becomes 0, a plain check.
  const auto limit = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX);
  pollfd fd{pidfd_of(native_), POLLIN, 0};
  int n;
  do {
    n = ::poll(&fd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit, 0)));
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {WaitOutcome::kEnded, kErrorSuccess};
  if (n == 0) return {WaitOutcome::kTimedOut, kErrorSuccess};
  return {WaitOutcome::kFailed, win32_error_from_errno(errno)};
}

Win32Error ProcessHandle::terminate(std::uint32_t) {
  // Linux cannot give another process an exit code; the process ends by SIGKILL.
  if (::syscall(SYS_pidfd_send_signal, pidfd_of(native_), SIGKILL, nullptr, 0) == 0) {
    return kErrorSuccess;
  }
  // Ending a process that has already ended is refused, as on Windows.
  return errno == ESRCH ? kErrorAccessDenied : win32_error_from_errno(errno);
}

SysResult<std::string> ProcessHandle::image_path() {
  auto path = read_exe_link(pid_);
  // The process id is only trusted while the process it named still runs.
  if (!path || has_ended(pidfd_of(native_))) return Win32Failure{kErrorInvalidParameter};
  return path;
}

SysResult<std::uint32_t> ProcessHandle::exit_code() {
  // The waitid call below reaps an ended child and can't report it twice, so the code is
  // remembered after the first success.
  if (ended_code_ != kStillActive) return ended_code_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(native_), &info,
               WEXITED | WNOHANG) != 0) {
    return Win32Failure{kErrorAccessDenied};  // not a child of this process
  }
  // With WNOHANG, a child that still runs makes waitid succeed and leave the process id at 0.
  if (info.si_pid == 0) return kStillActive;
  // A normal exit gives its own status; a death by signal gives 128 plus the signal number, so
  // SIGKILL (9) gives 137.
  ended_code_ = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                           : 128u + static_cast<std::uint32_t>(info.si_status);
  return ended_code_;
}

// The start time in /proc is counted in clock ticks since boot; the boot time in /proc/stat turns
// it into wall-clock time, given here as a Windows file time.
SysResult<std::uint64_t> ProcessHandle::creation_time() {
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ull;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name sits in parentheses and may itself hold spaces or parentheses, so only the
  // last ')' reliably marks its end.
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return Win32Failure{kErrorInvalidParameter};
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  // After the name: state is field 3, starttime is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::ifstream boot("/proc/stat");
  std::uint64_t btime = 0;
  for (std::string key; boot >> key;) {
    if (key == "btime") {
      boot >> btime;
      break;
    }
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // The check for an ended process comes after the read: if it still runs now, the line read above
  // was its own.
  if (field.empty() || btime == 0 || ticks_per_second <= 0 || has_ended(pidfd_of(native_))) {
    return Win32Failure{kErrorInvalidParameter};
  }
  std::uint64_t ticks = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) {
    return Win32Failure{kErrorInvalidParameter};
  }
  // With btime 1700000000, 250 ticks and 100 ticks per second: 116444736000000000 +
  // 17000000000000000 + 25000000 = 133444736025000000.
  return kUnixEpochAsFileTime + btime * kFileTimeUnitsPerSecond +
         ticks * kFileTimeUnitsPerSecond / static_cast<std::uint64_t>(ticks_per_second);
}

// Not an atomic picture: processes can start or end during the walk. One that is gone before its
// name is read yields an empty name and is left out.
SysResult<std::vector<ProcessEntry>> snapshot_processes() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Win32Failure{win32_error_from_errno(errno)};
  std::vector<ProcessEntry> entries;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Keeps only entries that are a number to the last character, so "self" or "sys" is skipped.
    if (end == entry->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    auto name = exe_name_of(static_cast<std::uint32_t>(pid));
    if (!name.empty()) entries.push_back({static_cast<std::uint32_t>(pid), std::move(name)});
  }
  ::closedir(proc);
  return entries;
}

// An unknown process id gives the same error as an invalid one. The upper bound keeps the cast to
// the signed pid_t from turning negative.
SysResult<ProcessHandle> open_process(std::uint32_t pid, std::uint32_t access) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return Win32Failure{kErrorInvalidParameter};
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    return Win32Failure{errno == ESRCH ? kErrorInvalidParameter : win32_error_from_errno(errno)};
  }
  ProcessHandle handle(static_cast<std::intptr_t>(fd), pid);
  // Signal 0 sends nothing and only tests permission, so a caller asking for the right to
  // terminate is refused here rather than at terminate. Only EPERM counts.
  if ((access & kProcessTerminate) != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
      errno == EPERM) {
    return Win32Failure{kErrorAccessDenied};
  }
  return handle;
}

// stat follows links, so a link and its target are the same file, as are two hard links. If either
// path can't be examined, the answer is false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Does nothing here.
void enable_debug_privilege() {}

Win32Error check_exclusive_write_open(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting, for instance on a FIFO without a reader.
  const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return win32_error_from_errno(errno);
  // A write lease is granted only while no other open file description refers to the file: the
  // closest Linux comes to an open that shares nothing.
  Win32Error result = kErrorSuccess;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    // Someone else has the file open, so the lease was refused.
    result = kErrorSharingViolation;
  }
  ::close(fd);
  return result;
}

}  // namespace ovrim::platform
