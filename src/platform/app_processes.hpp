#pragma once
// Finding the running processes of one program file: by the file name in a process snapshot,
// then by the full image path (ignoring ASCII letter case) or the file's identity.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process_control.hpp"

namespace ovrim::platform {

// Receives one diagnostic line, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

struct FoundProcess {
  std::uint32_t pid = 0;
  ProcessHandle handle;
};

// Every process other than this one whose executable is `program`, opened with `access`, in
// snapshot order. A snapshot entry is a candidate when its executable name equals the program's
// file name ignoring ASCII case; an opened candidate is kept when its image path equals
// `program` ignoring ASCII case or names the same file. "appCloseFailed", after the line
// "list running processes: Win32 error <n>" when no snapshot can be taken, or after "open the app
// (process <pid>): Win32 error <n>" when a matching process cannot be opened with `access` (it
// can be opened for limited query and its image matches); the handles gathered are then closed.
common::Result<std::vector<FoundProcess>> find_app_processes(const std::filesystem::path& program,
                                                             std::uint32_t access,
                                                             const LineSink& errors);

// ASCII letters compared without case, every other byte exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace ovrim::platform
