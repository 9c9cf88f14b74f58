/*
 * Builds the space-separated status lines and writes them to standard output. The builders leave
 * out the line feed, which `write_line` adds.
 */
#include "routing_core/status_lines.hpp"

#include "platform/standard_streams.hpp"

namespace ovrim::routing_core {

// Text and line feed are joined before the lock is taken; the lock then keeps writes from several
// threads apart.
void StandardOutput::write_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard lock(mutex_);
  (void)platform::write_standard_output(buffer);
}

std::string stage_line(std::string_view token) {
  std::string line("stage ");
  line.append(token);
  return line;
}

// For example, "wgSend", 10065 and 1 give "diag wgSend 10065 1".
std::string diag_line(std::string_view stage, std::int64_t code, std::int64_t value) {
  std::string line("diag ");
  line.append(stage);
  line.push_back(' ');
  line.append(std::to_string(code));
  line.push_back(' ');
  line.append(std::to_string(value));
  return line;
}

std::string failure_line(std::string_view kind, std::string_view stage, std::int64_t code) {
  std::string line("failure ");
  line.append(kind);
  line.push_back(' ');
  line.append(stage);
  line.push_back(' ');
  line.append(std::to_string(code));
  return line;
}

}  // namespace ovrim::routing_core
