#include "platform/command_line.hpp"
#include "platform/utf8_text.hpp"

namespace ovrim::platform {

// Linux hands a program its arguments already split; they only need to be valid UTF-8.
common::Result<std::vector<std::string>> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    if (!utf16_units(argument)) return common::make_error("invalid_request", "argument not UTF-8");
    arguments.emplace_back(argument);
  }
  return arguments;
}

}  // namespace ovrim::platform
