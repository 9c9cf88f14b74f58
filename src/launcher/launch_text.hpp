#pragma once
// The launcher's texts: its fixed-size UTF-16 buffers, the command line it hands to the tray app
// and the bytes of its failure report. The Windows launcher links no language runtime, so
// everything here is freestanding: no allocation, no exceptions, no library calls, only the
// caller's buffers.
#include <cstddef>
#include <cstdint>

namespace ovrim::launcher {

// Every working buffer holds 32,768 UTF-16 units: at most 32,767 of text and a terminating NUL.
inline constexpr std::size_t kBufferUnits = 32768;
inline constexpr std::size_t kMaxTextUnits = kBufferUnits - 1;

inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorBadPathname = 161;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorInternal = 1359;
inline constexpr std::uint32_t kErrorInvalidState = 5023;

inline constexpr char kAppFile[] = "quillet.exe";
inline constexpr char kReportFolder[] = "OvrimVPN";
inline constexpr char kReportFile[] = "launcher-error.txt";
inline constexpr char kBoxCaption[] = "Ovrim VPN";

// The step tokens the report names.
inline constexpr char kStepLocateApp[] = "locate app";
inline constexpr char kStepAppPath[] = "app path";
inline constexpr char kStepCommandLength[] = "command length";
inline constexpr char kStepAllocatePolicy[] = "allocate policy";
inline constexpr char kStepInitializePolicy[] = "initialize policy";
inline constexpr char kStepSetPolicy[] = "set policy";
inline constexpr char kStepCreateUi[] = "create UI";
inline constexpr char kStepVerifyPolicy[] = "verify policy";
inline constexpr char kStepResumeUi[] = "resume UI";
inline constexpr char kStepWaitForUi[] = "wait for UI";
inline constexpr char kStepUiExitStatus[] = "UI exit status";

// A buffer of kBufferUnits units and the length of the text in it.
template <typename Unit>
struct TextBuffer {
  Unit* units;
  std::size_t length;
};

// Appends UTF-8 text as UTF-16 (characters above U+FFFF as surrogate pairs). A unit is stored only
// while the position after it stays inside the buffer, and a NUL always ends the text. Returns
// false when the buffer filled up before the text ended; the units that fitted stay.
template <typename Unit>
bool append_utf8(TextBuffer<Unit>& buffer, const char* utf8) {
  const auto* in = reinterpret_cast<const unsigned char*>(utf8);
  bool complete = true;
  while (*in != 0) {
    std::uint32_t code = *in;
    int extra = 0;
    if (code >= 0xF0) {
      code &= 0x07;
      extra = 3;
    } else if (code >= 0xE0) {
      code &= 0x0F;
      extra = 2;
    } else if (code >= 0xC0) {
      code &= 0x1F;
      extra = 1;
    }
    ++in;
    for (int i = 0; i < extra && (*in & 0xC0) == 0x80; ++i, ++in) {
      code = (code << 6) | (*in & 0x3F);
    }
    Unit units[2];
    int count = 1;
    if (code > 0xFFFF) {
      code -= 0x10000;
      units[0] = static_cast<Unit>(0xD800 + (code >> 10));
      units[1] = static_cast<Unit>(0xDC00 + (code & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<Unit>(code);
    }
    if (buffer.length + count > kMaxTextUnits) {
      complete = false;
      break;
    }
    for (int i = 0; i < count; ++i) {
      buffer.units[buffer.length++] = units[i];
    }
  }
  buffer.units[buffer.length] = 0;
  return complete;
}

// Where the launcher's own program name ends in its command line: at the first space or tab outside
// double quotes, or at the end. Everything from there on is handed to the tray app unchanged. Null
// when the program name runs for a whole buffer's length (32,768 units).
template <typename Unit>
const Unit* command_tail(const Unit* command_line) {
  bool quoted = false;
  std::size_t i = 0;
  for (; command_line[i] != 0; ++i) {
    if (i >= kMaxTextUnits) {
      return nullptr;
    }
    const Unit c = command_line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      break;
    }
  }
  return command_line + i;
}

// The tray app's command line: its path in double quotes, then the launcher's own tail verbatim.
// False when the result would not fit.
template <typename Unit>
bool build_command_line(TextBuffer<Unit>& out, const Unit* app_path, const Unit* own_command_line) {
  const Unit* tail = command_tail(own_command_line);
  if (tail == nullptr) {
    return false;
  }
  out.length = 0;
  const auto put = [&out](Unit c) {
    if (out.length >= kMaxTextUnits) {
      return false;
    }
    out.units[out.length++] = c;
    return true;
  };
  bool fits = put('"');
  for (const Unit* p = app_path; fits && *p != 0; ++p) {
    fits = put(*p);
  }
  fits = fits && put('"');
  for (const Unit* p = tail; fits && *p != 0; ++p) {
    fits = put(*p);
  }
  out.units[out.length] = 0;
  return fits;
}

// The code a failed step reports and exits with: its Windows error, never 0.
constexpr std::uint32_t report_code(std::uint32_t error) {
  return error == 0 ? kErrorInternal : error;
}

// The text of the failure report: four lines joined by CR LF, no final line break. Stops quietly at
// the buffer's end (it cannot reach it with the fixed texts).
template <typename Unit>
void build_report_text(TextBuffer<Unit>& out, const char* step, std::uint32_t code) {
  char hex[9];
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    hex[i] = kDigits[code & 0xF];
    code >>= 4;
  }
  hex[8] = 0;
  out.length = 0;
  out.units[0] = 0;
  (void)(append_utf8(
             out,
             "Ovrim VPN could not start. Please run the installer again.\r\n\r\nLaunch step: ") &&
         append_utf8(out, step) && append_utf8(out, "\r\nWindows error: 0x") &&
         append_utf8(out, hex));
}

}  // namespace ovrim::launcher
