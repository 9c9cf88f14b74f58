#pragma once
// The single-instance parts of the Windows build under names a caller chooses, so that tests can
// run side by side; the product uses the fixed names below.
//
// The running instance serves a byte pipe that only its user may open and that its user owns.
// A later launch checks the pipe's owner before it writes, then sends a 4-byte little-endian
// length and the launch message, and waits for a one-byte answer.

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "shell/single_instance.hpp"

namespace ovrim::shell::windows_host {

inline constexpr std::wstring_view kStartupMutexName =
    L"Local\\com.ovrimvpn.desktop-startup-registration";

// "\\.\pipe\com.ovrimvpn.desktop-instance-<session id>-<user SID>".
common::Result<std::string> instance_pipe_name();

common::Result<std::unique_ptr<StartupLock>> take_named_startup_lock(std::wstring_view name,
                                                                     const common::Clock& clock,
                                                                     const SleepFor& sleep);

common::Result<InstanceClaim> claim_instance_on(std::string_view pipe_name,
                                                const SecondLaunch& self, LaunchCallback on_launch);

}  // namespace ovrim::shell::windows_host
