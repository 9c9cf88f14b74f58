#pragma once
// The command line text of a program start: the program in double quotes, then each argument
// quoted by the rules of the C runtime (see platform/command_line.hpp).

#include <filesystem>
#include <string>
#include <vector>

namespace ovrim::platform::windows_impl {

std::wstring command_line_for(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments);

}  // namespace ovrim::platform::windows_impl
