#include <cstdio>
#include <cstring>

// Until the program's own entry lands, it answers only its version.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(OVRIM_VERSION);
    return 0;
  }
  std::fputs("ardenix: not available in this build\n", stderr);
  return 1;
}
