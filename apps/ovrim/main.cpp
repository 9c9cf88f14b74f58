/*
 * Ignores the broken-pipe signal first, then exits with the command-line client's result.
 */
#include "cli/run_cli.hpp"
#include "platform/broken_pipe.hpp"

int main(int argc, char** argv) {
  ovrim::platform::ignore_broken_pipe_signal();
  return ovrim::cli::cli_main(argc, argv);
}
