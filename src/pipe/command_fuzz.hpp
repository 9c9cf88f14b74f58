#pragma once
// The property the command fuzz target checks, callable from tests.

#include <string>
#include <string_view>

namespace ovrim::pipe {

// Reads `body` as a command. When it is accepted, writes it, reads the written bytes again and
// writes that once more: the second read must give an equal command and the second write the
// same bytes. Returns an empty text when the property holds (or the body is refused), else a
// description of what broke.
std::string check_command_round_trip(std::string_view body);

}  // namespace ovrim::pipe
