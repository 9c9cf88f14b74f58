#pragma once
// Command lines by the rules of the Windows C runtime, which every program started from a command
// line text uses to find its arguments.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ovrim::platform {

// Splits a command line into its elements, the program name first. The program name ends at the
// first blank or tab outside double quotes; its quotes only toggle quoting and its backslashes
// are plain characters. In the arguments, blanks and tabs separate outside double
// quotes; a double quote toggles quoting; backslashes are plain unless they precede a double
// quote, where 2n of them give n and the quote toggles quoting, and 2n+1 give n and a literal
// quote; two double quotes inside quotes give one double quote and quoting goes on.
std::vector<std::string> split_command_line(std::string_view command_line);

// The argument as one element of a command line: unchanged when it is not empty and holds no
// blank, tab, line break or double quote; otherwise enclosed in double quotes with the
// backslashes before a quote (and before the closing quote) doubled and every quote escaped, so
// that `split_command_line` gives the argument back.
std::string quote_command_argument(std::string_view argument);

// The arguments this process was started with, without the program name, as UTF-8. On Windows
// the process's command line is split as above; `argc` and `argv` (the C runtime's split) are used
// only where the system hands the arguments over already split. "invalid_request" when an
// argument is not valid Unicode.
common::Result<std::vector<std::string>> program_arguments(int argc, char** argv);

}  // namespace ovrim::platform
