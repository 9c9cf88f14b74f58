#pragma once
// Finds a file the build made (a program, a staged folder) by its path relative to the build
// folder, looking up from the running test program's folder.

#include <filesystem>
#include <optional>

#include "platform/running_executable.hpp"

namespace ovrim::platform::testing {

inline std::optional<std::filesystem::path> find_in_build(const std::filesystem::path& relative) {
  const auto self = running_executable_path();
  if (!self) return std::nullopt;
  for (auto folder = self->parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    if (std::filesystem::exists(folder / relative)) return folder / relative;
  }
  return std::nullopt;
}

}  // namespace ovrim::platform::testing
