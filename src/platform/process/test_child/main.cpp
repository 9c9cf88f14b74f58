// A small child for the child-process tests of both builds. OVRIM_TEST_CHILD_MODE chooses:
//   "echo": copies standard input to standard output until it ends, writes the value of
//           OVRIM_TEST_VALUE (or "<unset>") and the working folder on standard error, and ends
//           with exit code 3;
//   "hang": waits forever;
//   "probe": creates the file "ran" in the working folder; if the handle (Windows) or descriptor
//           (Linux) whose number is the first argument is a pipe in this process, writes
//           "inherited" into it; ends with exit code 5 when this process is in a job (Linux: leads
//           its own process group), else 6.
// With the mode unset, a copy whose file name ends in "-probe" runs the probe, reading the number
// from the file "handle" in the working folder (a program started with an environment and
// command line of its own, such as one started as a user).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

int probe(const char* number) {
  std::FILE* ran = std::fopen("ran", "wb");
  if (ran != nullptr) std::fclose(ran);
  const unsigned long long value = number != nullptr ? std::strtoull(number, nullptr, 10) : 0;
  constexpr char kText[] = "inherited";
#ifdef _WIN32
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  if (value != 0 && GetFileType(handle) == FILE_TYPE_PIPE) {
    DWORD written = 0;
    WriteFile(handle, kText, sizeof kText - 1, &written, nullptr);
  }
  BOOL in_job = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job)) in_job = FALSE;
  return in_job ? 5 : 6;
#else
  const int fd = static_cast<int>(value);
  struct stat info {};
  if (value != 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
    [[maybe_unused]] const auto written = ::write(fd, kText, sizeof kText - 1);
  }
  return ::getpgid(0) == ::getpid() ? 5 : 6;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const char* mode = std::getenv("OVRIM_TEST_CHILD_MODE");
  const std::string m = mode != nullptr ? mode : "";
  if (m == "probe") return probe(argc > 1 ? argv[1] : nullptr);
  if (m.empty() && argc > 0) {
    const std::string stem = std::filesystem::path(argv[0]).stem().string();
    if (stem.size() >= 6 && stem.ends_with("-probe")) {
      std::string number;
      std::ifstream("handle") >> number;
      return probe(number.c_str());
    }
  }
  if (m == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    std::fwrite(buffer, 1, n, stdout);
    std::fflush(stdout);
  }
  const char* value = std::getenv("OVRIM_TEST_VALUE");
  std::fprintf(stderr, "%s|%s", value != nullptr ? value : "<unset>",
               std::filesystem::current_path().filename().string().c_str());
  return 3;
}
