#pragma once
// Folders of the stand-in machine that the service's account owns (the pipe folder, the service
// manager's folders, the filtering engine's folder). They are made with exact modes, whatever the
// umask, and an existing one is used only when no other user could have changed what is in it.

#include <sys/types.h>

#include <filesystem>

#include "common/result.hpp"

namespace ovrim::platform::linux_impl {

// Makes `folder` and every folder between `base` and it, walking down from `base` one name at a
// time without following a link anywhere below `base`. A missing folder is created with exactly
// `mode`. Every folder on the way (new or not) must be a folder owned by this process's user and
// writable by nobody else; anything else fails with "permissionDenied". `folder` must lie below
// `base`, which is trusted as it is.
common::Status ensure_owned_folder(const std::filesystem::path& base,
                                   const std::filesystem::path& folder, mode_t mode);

}  // namespace ovrim::platform::linux_impl
