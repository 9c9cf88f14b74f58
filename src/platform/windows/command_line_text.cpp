/*
 * Builds the text CreateProcessW receives; the program path needs no escaping inside its quotes
 * because Windows file names cannot contain a double quote.
 */
#include "platform/windows/command_line_text.hpp"

#include "platform/command_line.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform::windows_impl {

std::wstring command_line_for(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const auto& argument : arguments) {
    line += L" ";
    line += to_wide(quote_command_argument(argument));
  }
  return line;
}

}  // namespace ovrim::platform::windows_impl
