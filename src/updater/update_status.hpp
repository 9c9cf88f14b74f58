#pragma once
// The progress a pipe reply reports, refreshed from the update's files when no other update
// operation is running.
#include <optional>

#include "updater/update_state.hpp"

namespace ovrim::updater {

// Never fails: a file or journal error leaves the progress as it was.
std::optional<Progress> update_status(UpdateState& state);

}  // namespace ovrim::updater
