#include <cstdio>
#include <cstring>

#include "service/service_host.hpp"

// Without arguments the program is the service "OvrimVPN"; the setup verbs are
// not built yet.
int main(int argc, char** argv) {
  if (argc == 1) return ovrim::service::run_as_service();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(OVRIM_VERSION);
    return 0;
  }
  std::fputs("invalid_request\n", stderr);
  return 1;
}
