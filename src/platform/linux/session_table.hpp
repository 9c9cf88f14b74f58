#pragma once
// The Linux stand-in's list of logon sessions: the file $OVRIM_ROOT/sessions, one session a line,
// "<session id> <uid> <active|disconnected>", decimal numbers separated by blanks or tabs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ovrim::platform::linux_impl {

struct SessionLine {
  std::uint32_t session = 0;
  std::uint32_t uid = 0;
  bool active = false;
};

// The well-formed lines of `text` in file order; any other line is skipped.
std::vector<SessionLine> parse_session_lines(std::string_view text);

// The lines of $OVRIM_ROOT/sessions; empty when the variable is unset or the file unreadable.
std::vector<SessionLine> read_session_table();

// The first line naming `uid`, and the first line naming `session`.
std::optional<SessionLine> session_of_uid(const std::vector<SessionLine>& lines, std::uint32_t uid);
std::optional<SessionLine> find_session(const std::vector<SessionLine>& lines,
                                        std::uint32_t session);

}  // namespace ovrim::platform::linux_impl
