#pragma once
// Shows a saved diagnostics archive: its folder opened with the file selected. Blocking.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::diagnostics {

// "storageUnavailable" when the path cannot be shown or the shell failed; the detail then reads
// "Explorer could not reveal the diagnostic ZIP (0x........)" with the failing code.
common::Status reveal_export(const std::filesystem::path& path);

}  // namespace ovrim::diagnostics
