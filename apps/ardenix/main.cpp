// The UI launcher's Linux stand-in: starts the tray app from its own folder with the launcher's
// arguments, waits for it and ends with its exit code. A failure is written to
// "$LOCALAPPDATA/OvrimVPN/launcher-error.txt" in the same bytes as on Windows and to standard error
// (there is no message box). Linux has no extension points to disable, so there is no policy step.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/launch_text.hpp"
#include "platform/broken_pipe.hpp"

extern char** environ;

namespace {

namespace launcher = ovrim::launcher;

// The Windows error a failed start reports, from the closest errno.
std::uint32_t windows_error(int error) {
  switch (error) {
    case ENOENT:
      return 2;  // file not found
    case EACCES:
    case EPERM:
      return 5;  // access denied
    case ENOMEM:
      return launcher::kErrorNotEnoughMemory;
    case ENAMETOOLONG:
      return launcher::kErrorFilenameTooLong;
    default:
      return launcher::kErrorInternal;
  }
}

[[noreturn]] void fail(const char* step, std::uint32_t error) {
  const std::uint32_t code = launcher::report_code(error);
  std::vector<char16_t> units(launcher::kBufferUnits);
  launcher::TextBuffer<char16_t> text{units.data(), 0};
  launcher::build_report_text(text, step, code);
  std::string bytes = "\xFF\xFE";
  for (std::size_t i = 0; i < text.length; ++i) {
    bytes.push_back(static_cast<char>(text.units[i] & 0xFF));
    bytes.push_back(static_cast<char>(text.units[i] >> 8));
  }
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != 0) {
    const std::string folder = std::string(local) + "/" + launcher::kReportFolder;
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + launcher::kReportFile;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  }
  std::fprintf(stderr, "ardenix: %s failed (Windows error 0x%08X)\n", step,
               static_cast<unsigned>(code));
  std::_Exit(static_cast<int>(code));
}

}  // namespace

int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  std::error_code error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    fail(launcher::kStepLocateApp, windows_error(error.value()));
  }
  if (!own.has_parent_path()) {
    fail(launcher::kStepLocateApp, launcher::kErrorBadPathname);
  }
  const std::string app = (own.parent_path() / "quillet").string();
  std::vector<char*> args;
  args.push_back(const_cast<char*>(app.c_str()));
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, app.c_str(), nullptr, nullptr, args.data(), environ);
  if (spawned != 0) {
    fail(launcher::kStepCreateUi, windows_error(spawned));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      fail(launcher::kStepWaitForUi, windows_error(errno));
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}
