#pragma once
// The clean-up mode's steps on this system: the user's data clean-up first, then what the
// command-line client's integration left in the user's profile.

#include <filesystem>
#include <functional>

#include "common/result.hpp"
#include "tray/startup.hpp"

namespace ovrim::tray {

// The steps of the clean-up mode, `cleanup` being the user's data clean-up.
CleanupSteps system_cleanup_steps(std::function<int()> cleanup);

}  // namespace ovrim::tray
