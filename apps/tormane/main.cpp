#include "platform/broken_pipe.hpp"
#include "service/cli/tormane_entry.hpp"

// Without arguments the program is the service "OvrimVPN"; with one verb it is the setup tool.
int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  return ovrim::service::tormane_main(argc, argv);
}
