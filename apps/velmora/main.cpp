/*
 * Sets broken-pipe handling, then exits with the routing core's result.
 */
#include "platform/broken_pipe.hpp"
#include "routing_core/startup.hpp"

int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  return ovrim::routing_core::velmora_main(argc, argv);
}
