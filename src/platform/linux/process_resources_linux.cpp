/*
 * Reports the memory use and open descriptor count of the current process from /proc/self. The
 * status text is read once and both memory figures are taken from it, so they belong to the same
 * reading. Each figure is found on its own and is left empty if its source is unreadable.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/process_resources.hpp"

namespace ovrim::platform {

namespace {

// "VmRSS:    1234 kB" -> 1234 * 1024.
std::optional<std::uint64_t> kilobytes_field(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    // Without a final newline, find gives npos, and the minimum makes the last line end with the
    // text.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // Requiring ':' right after the key keeps it from matching a longer field name that starts the
    // same way.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Only " kB" may follow the number; any other unit gives nothing instead of a wrongly scaled
    // value.
    if (ec != std::errc() || std::string_view(ptr, line.data() + line.size()) != " kB") {
      return std::nullopt;
    }
    return value * 1024;
  }
  return std::nullopt;
}

// Reads until the end, since /proc files don't state their size in advance. A failed open gives an
// empty text.
std::string read_small_file(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0 || out.size() > 65536) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With three descriptors open, the listing shows four, because opendir holds one itself; the
  // result is 3.
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

}  // namespace

ProcessResources read_process_resources() {
  ProcessResources out;
  const std::string status = read_small_file("/proc/self/status");
  out.working_set_bytes = kilobytes_field(status, "VmRSS");
  out.peak_working_set_bytes = kilobytes_field(status, "VmHWM");
  out.handle_count = open_descriptors();
  return out;
}

}  // namespace ovrim::platform
