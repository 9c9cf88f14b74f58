#include <cstdio>
#include <cstring>

#include "platform/broken_pipe.hpp"

// Until the program's own entry lands, it answers only its version.
int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(OVRIM_VERSION);
    return 0;
  }
  std::fputs("ovrim: not available in this build\n", stderr);
  return 1;
}
