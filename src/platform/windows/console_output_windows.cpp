/*
 * Sends UTF-8 text to a standard stream, as UTF-16 in chunks when it is a console and otherwise as
 * the given bytes through the standard stream writers. The stream is tested on each call.
 */
#include <windows.h>

#include <string>

#include "platform/console_output.hpp"
#include "platform/standard_streams.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {

namespace {

HANDLE handle_of(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// At most this many UTF-16 units per WriteConsoleW call.
constexpr std::size_t kConsoleChunk = 8192;

}  // namespace

bool is_console(StandardStream stream) {
  const HANDLE h = handle_of(stream);
  DWORD mode = 0;
  // GetConsoleMode fails for files and pipes, which is how redirection shows.
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

bool write_console_text(StandardStream stream, std::string_view utf8) {
  if (!is_console(stream)) {
    return stream == StandardStream::kOutput ? write_standard_output(utf8)
                                             : write_standard_error(utf8);
  }
  const HANDLE h = handle_of(stream);
  const std::wstring wide = windows_impl::to_wide(utf8);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    // With a high surrogate at index 8191, only 8191 units go out and the pair opens the next
    // chunk.
    std::size_t take = rest.size() < kConsoleChunk ? rest.size() : kConsoleChunk;
    // Never split a surrogate pair between two calls.
    if (take < rest.size() && rest[take - 1] >= 0xD800 && rest[take - 1] <= 0xDBFF) --take;
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(take), &written, nullptr) ||
        written == 0) {
      return false;
    }
    // Advances by what was accepted, so a short write continues from there.
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace ovrim::platform
