#pragma once
// A write to a pipe or socket whose reader has gone must fail with an error the program handles
// (EPIPE), not end the program: every program calls this first thing at its entry, so that even
// "--version" with its output closed exits normally. Windows has no such signal.

#include <csignal>

namespace ovrim::platform {

inline void ignore_broken_pipe_signal() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace ovrim::platform
