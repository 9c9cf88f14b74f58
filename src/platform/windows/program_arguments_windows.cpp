#include <windows.h>
// windows.h first
#include "platform/command_line.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

// The process's own command line, split by the C runtime's rules; the C runtime's argv is not
// used, so no code page ever touches the arguments.
common::Result<std::vector<std::string>> program_arguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  const auto text = windows_impl::to_utf8(line == nullptr ? L"" : line);
  if (!text) return common::make_error("invalid_request", "command line not valid UTF-16");
  auto elements = split_command_line(*text);
  if (!elements.empty()) elements.erase(elements.begin());
  return elements;
}

}  // namespace ovrim::platform
