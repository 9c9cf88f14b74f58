#pragma once
// Forcing a file's written data to the disk, for the few moments a journal must survive a crash
// of the machine. The file is opened again by its path, without following a final link, so any
// appending handle of this process stays as it is.

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform {

// "notFound" or "storageUnavailable" on failure.
common::Status flush_file_to_disk(const std::filesystem::path& path);

}  // namespace ovrim::platform
