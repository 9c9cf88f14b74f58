/*
 * Picks standard output for kOutput and standard error for any other stream value, both when
 * writing and when checking for a terminal.
 */
#include <unistd.h>

#include "platform/console_output.hpp"
#include "platform/standard_streams.hpp"

namespace ovrim::platform {

bool write_console_text(StandardStream stream, std::string_view utf8) {
  return stream == StandardStream::kOutput ? write_standard_output(utf8)
                                           : write_standard_error(utf8);
}

bool is_console(StandardStream stream) {
  return ::isatty(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace ovrim::platform
