/*
 * Derives the service folders from the environment and converts status lines between StatusLine
 * and text. Both directions use the same table of state words, so a state added there can be
 * written and read at once. The environment is read again on each call, so a changed OVRIM_ROOT
 * takes effect immediately.
 */
#include "platform/linux/service_layout.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace ovrim::platform::linux_impl {

namespace {

constexpr std::array<std::pair<ServiceRunState, std::string_view>, 4> kStateWords{{
    {ServiceRunState::kStopped, "STOPPED"},
    {ServiceRunState::kStartPending, "START_PENDING"},
    {ServiceRunState::kStopPending, "STOP_PENDING"},
    {ServiceRunState::kRunning, "RUNNING"},
}};

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end is compared as well:
  // "12x" would otherwise pass as 12. An unsigned value takes no sign.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> machine_root() {
  const char* root = std::getenv("OVRIM_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root);
}

std::optional<std::filesystem::path> services_root() {
  auto root = machine_root();
  if (!root) return std::nullopt;
  return *root / "services";
}

bool is_valid_service_name(std::string_view name) {
  // "." and ".." would pass the character test below, yet lead to the services folder itself or
  // its parent.
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path service_folder(const std::filesystem::path& services, std::string_view name) {
  return services / std::string(name);
}

std::string format_status_line(const StatusLine& line) {
  // Stays in place for a state that the table lacks.
  std::string text = "STOPPED";
  for (const auto& [state, word] : kStateWords) {
    if (state == line.state) text = std::string(word);
  }
  for (const auto number : {line.pid, line.win32_exit_code, line.checkpoint, line.wait_hint_ms}) {
    text += ' ';
    text += std::to_string(number);
  }
  text += '\n';
  return text;
}

std::optional<StatusLine> parse_status_line(std::string_view text) {
  // Removes one line feed only; a second stays in the last field and fails as a number.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto blank = text.find(' ');
    // A blank must follow each of the first four fields and none may follow the fifth, so "RUNNING
    // 1 0 0" and "RUNNING 1 0 0 0 0" both fail.
    if ((blank == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    fields[i] = text.substr(0, blank);
    if (blank != std::string_view::npos) text.remove_prefix(blank + 1);
  }
  StatusLine line;
  bool known = false;
  for (const auto& [state, word] : kStateWords) {
    if (word == fields[0]) {
      line.state = state;
      known = true;
    }
  }
  const auto pid = parse_u32(fields[1]);
  const auto exit_code = parse_u32(fields[2]);
  const auto checkpoint = parse_u32(fields[3]);
  const auto wait_hint = parse_u32(fields[4]);
  if (!known || !pid || !exit_code || !checkpoint || !wait_hint) return std::nullopt;
  line.pid = *pid;
  line.win32_exit_code = *exit_code;
  line.checkpoint = *checkpoint;
  line.wait_hint_ms = *wait_hint;
  return line;
}

}  // namespace ovrim::platform::linux_impl
