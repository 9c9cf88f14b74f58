/*
 * Answers who owns a process and which session it belongs to, from /proc and a session table. Both
 * lookups start at process_uid(): the uid then selects a session line or is turned into SID text.
 * No uid means no session, or "permissionDenied" for the owner. Closing windows always reports
 * false.
 */
#include <fstream>
#include <sstream>

#include "platform/app/running_app.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/linux/session_table.hpp"

namespace ovrim::platform {
namespace {

// The effective uid of a process, from the "Uid:" line of its status file.
std::optional<std::uint32_t> process_uid(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
    // The first number is the real uid and is passed over: "Uid: 1000 0" gives 0.
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> process_session_id(std::uint32_t pid) {
  const auto uid = process_uid(pid);
  if (!uid) return std::nullopt;
  const auto line = linux_impl::session_of_uid(linux_impl::read_session_table(), *uid);
  if (!line) return std::nullopt;
  return line->session;
}

common::Result<std::u16string> process_owner_sid(std::uint32_t pid) {
  const auto uid = process_uid(pid);
  if (!uid) return common::make_error("permissionDenied", "process owner");
  const std::string text = linux_impl::sid_text_for_uid(*uid);
  // SID text is ASCII, so each character widens to one UTF-16 unit.
  return std::u16string(text.begin(), text.end());
}

bool close_app_windows(const std::vector<FoundProcess>&) { return false; }

}  // namespace ovrim::platform
