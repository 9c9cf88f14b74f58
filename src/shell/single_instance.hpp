#pragma once
// One instance of the desktop shell per user session. The first launch registers itself and hears
// every later launch's arguments; a later launch hands its arguments to the first and ends with 0.
// A start-up lock around the registration keeps two launches started together from both becoming
// the instance.
//
// Windows: a named mutex "Local\com.ovrimvpn.desktop-startup-registration" and a per-session pipe.
// Linux stand-in: in a runtime folder private to the user (mode 0700), an flock on "startup.lock"
// and a Unix socket "instance.sock"; both ends check that the other runs as the same uid.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "shell/startup_lock.hpp"
#include "shell/window_host.hpp"

namespace ovrim::shell {

// How long a second launch waits for the running instance to take its arguments.
inline constexpr std::chrono::seconds kHandOverTimeout{10};

// The user's runtime folder for the shell ("$XDG_RUNTIME_DIR/ovrimvpn", else a folder of the
// temporary folder named for the uid), created private to the user.
common::Result<std::filesystem::path> shell_runtime_folder();

// The start-up lock, held until destroyed.
class StartupLock {
 public:
  virtual ~StartupLock() = default;
};

// Waits for the start-up lock as `wait_for_startup_lock` says.
common::Result<std::unique_ptr<StartupLock>> take_startup_lock(
    const std::filesystem::path& runtime_folder, const common::Clock& clock, const SleepFor& sleep);

// The registration of the running instance; later launches are heard until it is destroyed.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
};

struct InstanceClaim {
  // Set when this process is the instance; null when it handed its arguments over.
  std::unique_ptr<InstanceListener> listener;
};

// Called on the listener's own thread with each later launch's arguments.
using LaunchCallback = std::function<void(SecondLaunch launch)>;

// Becomes the instance, or hands `self` to the running one. Failures: "untrustedPeer" when the
// registered instance runs as another user, "timeout" when it does not take the arguments within
// kHandOverTimeout, "unavailable" when the registration cannot be made.
common::Result<InstanceClaim> claim_instance(const std::filesystem::path& runtime_folder,
                                             const SecondLaunch& self, LaunchCallback on_launch);

}  // namespace ovrim::shell
