// A small child for the child-process tests of both builds. OVRIM_TEST_CHILD_MODE chooses:
//   "echo": copies standard input to standard output until it ends, writes the value of
//           OVRIM_TEST_VALUE (or "<unset>") and the working folder on standard error, and ends
//           with exit code 3;
//   "hang": waits forever.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const char* mode = std::getenv("OVRIM_TEST_CHILD_MODE");
  const std::string m = mode != nullptr ? mode : "";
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
