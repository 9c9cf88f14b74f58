// The test DNS responder as a program, for end-to-end scripts: run it inside a namespace with
// "ip netns exec"; it serves the addresses given as arguments until it is terminated.
// "--silent" reads and drops every query (a resolver that is gone); "--answer NAME=ADDRESS"
// (repeatable) answers NAME's questions of the address's family with ADDRESS.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/dns_responder.hpp"

int main(int argc, char** argv) {
  bool silent = false;
  std::vector<std::string> addresses;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<std::string>> answers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--silent") {
      silent = true;
    } else if (a == "--answer" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto equals = spec.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "--answer takes NAME=ADDRESS\n");
        return 2;
      }
      const std::string address = spec.substr(equals + 1);
      const std::uint16_t type = address.find(':') == std::string::npos ? 1 : 28;
      answers[{spec.substr(0, equals), type}].push_back(address);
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
  for (const auto& [question, values] : answers) {
    responder.script(question.first, question.second, values);
  }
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
