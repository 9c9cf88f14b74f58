#pragma once
// Starting a program as a detached process (its own session, stdio on /dev/null, an environment
// of its own), as the stand-in service manager starts a service.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win32_error.hpp"

namespace ovrim::platform::linux_impl {

// Starts `program` with `arguments` (argv[0] first) and `environment` ("NAME=value" texts). The
// new process waits until `before_exec` (run here with its pid) has returned, then runs the
// program. Gives the pid, or the error of the start; when the program itself could not be run,
// `before_exec` has already run and the process is gone.
SysResult<pid_t> spawn_detached(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                const std::function<void(pid_t)>& before_exec);

// True while the process `pid` exists and has not ended (a process that has ended but not been
// waited for counts as ended).
bool process_is_running(pid_t pid);

}  // namespace ovrim::platform::linux_impl
