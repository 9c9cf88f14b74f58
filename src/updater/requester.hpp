#pragma once
// Proof that a pipe caller's process is the installed desktop app.
#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace ovrim::updater {

// The process's creation time (Windows file time) when its image is the desktop app program in
// the installation folder and that program is protected. "updateFailed" when the process cannot
// be opened, "permissionDenied" for anything else.
common::Result<std::uint64_t> identify_requester(std::uint32_t pid);

// The same against an explicit expected program (the installation folder's desktop app).
common::Result<std::uint64_t> identify_requester(std::uint32_t pid,
                                                 const std::filesystem::path& expected_program);

}  // namespace ovrim::updater
