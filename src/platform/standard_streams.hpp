#pragma once
// The process's own standard input, output and error as raw byte streams: a console program that
// talks to its parent through pipes, with no buffering of the C library in between.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/win32_error.hpp"

namespace ovrim::platform {

// Prepares the streams once at program start: a write to a closed standard output fails with an
// error instead of ending the process.
void prepare_standard_streams();

// Reads at most `buffer.size()` bytes from standard input; 0 means the input has ended (also when
// the writing end of a pipe was closed).
SysResult<std::size_t> read_standard_input(std::span<std::uint8_t> buffer);

// Writes all bytes to standard output; a text short enough for the pipe leaves in one write, so
// lines of concurrent writers never mix.
bool write_standard_output(std::string_view bytes);

// Writes all bytes to standard error.
bool write_standard_error(std::string_view bytes);

}  // namespace ovrim::platform
