#pragma once
// Writing text to standard output or standard error as a console program does: on a Windows
// console the text goes in as Unicode (WriteConsoleW), so every character shows whatever the
// console's code page; when the stream is redirected to a file or pipe the UTF-8 bytes are written
// unchanged. Linux writes the bytes in both cases.

#include <string_view>

namespace ovrim::platform {

enum class StandardStream { kOutput, kError };

// Writes all of `utf8`; false when the stream is closed or a write fails.
bool write_console_text(StandardStream stream, std::string_view utf8);

// True when the stream is a console (Windows) or a terminal (Linux).
bool is_console(StandardStream stream);

}  // namespace ovrim::platform
