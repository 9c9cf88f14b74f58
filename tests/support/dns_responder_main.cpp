// The test DNS responder as a program, for end-to-end scripts: run it inside a namespace with
// "ip netns exec"; it serves the addresses given as arguments until it is terminated.
// "--silent" reads and drops every query (a resolver that is gone).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/dns_responder.hpp"

int main(int argc, char** argv) {
  bool silent = false;
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--silent") {
      silent = true;
    } else {
      addresses.push_back(a);
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the serving thread inherits the mask
  ovrim::testing::DnsResponder responder(addresses);
  if (addresses.empty() || !responder.ok()) {
    std::fprintf(stderr, "cannot listen on every address\n");
    return 1;
  }
  responder.pause(silent);
  std::printf("listening\n");
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
