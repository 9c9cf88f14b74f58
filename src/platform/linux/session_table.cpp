#include "platform/linux/session_table.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/nofollow_files.hpp"

namespace ovrim::platform::linux_impl {

namespace {

// Longest sessions file that is read; the stand-in's list holds a handful of lines.
constexpr std::size_t kMaxTableBytes = 65536;

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(" \t\r", pos);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t\r", start), line.size());
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

std::optional<std::uint32_t> parse_session_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<SessionLine> parse_line(std::string_view line) {
  const auto fields = split_fields(line);
  if (fields.size() != 3) return std::nullopt;
  const auto session = parse_session_number(fields[0]);
  const auto uid = parse_session_number(fields[1]);
  if (!session || !uid) return std::nullopt;
  if (fields[2] != "active" && fields[2] != "disconnected") return std::nullopt;
  return SessionLine{*session, *uid, fields[2] == "active"};
}

}  // namespace

std::vector<SessionLine> parse_session_lines(std::string_view text) {
  std::vector<SessionLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = std::min(text.find('\n', pos), text.size());
    if (auto line = parse_line(text.substr(pos, end - pos))) lines.push_back(*line);
    pos = end + 1;
  }
  return lines;
}

std::vector<SessionLine> read_session_table() {
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return {};
  // Read without following a link and without waiting (a FIFO in its place must not stall a pipe
  // session), and only when it is a regular file of at most the limit: anything else lists no
  // session at all, so nobody is served on a file the service cannot trust.
  const auto read =
      read_file_nofollow(std::filesystem::path(root) / "sessions", kMaxTableBytes + 1);
  if (!read) return {};
  const auto& attributes = read->attributes;
  if (!attributes.is_regular_file() || attributes.size > kMaxTableBytes ||
      read->bytes.size() > kMaxTableBytes) {
    return {};
  }
  return parse_session_lines(read->bytes);
}

std::optional<SessionLine> session_of_uid(const std::vector<SessionLine>& lines,
                                          std::uint32_t uid) {
  for (const auto& line : lines) {
    if (line.uid == uid) return line;
  }
  return std::nullopt;
}

std::optional<SessionLine> find_session(const std::vector<SessionLine>& lines,
                                        std::uint32_t session) {
  for (const auto& line : lines) {
    if (line.session == session) return line;
  }
  return std::nullopt;
}

}  // namespace ovrim::platform::linux_impl
