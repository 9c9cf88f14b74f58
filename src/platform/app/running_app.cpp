/*
 * Narrows the processes running one program file to those in the caller's own session and under
 * its own user. The caller's session and SID are read first, so a failure there ends the call
 * before any process is opened; each process found is then moved into the result or dropped.
 */
#include "platform/app/running_app.hpp"

#include "platform/app/app_path_probe.hpp"

#include "platform/console_output.hpp"
#include "platform/process_info.hpp"
#include "platform/process_user.hpp"

namespace ovrim::platform {

common::Result<std::vector<FoundProcess>> restart_app(std::string_view path) {
  const auto own_session = process_session_id(current_process_id());
  if (!own_session) return common::make_error(kRestartManually, "own session");
  auto own_sid = process_user_sid();
  if (!own_sid) return std::move(own_sid).error();
  const LineSink to_standard_error = [](std::string_view line) {
    write_console_text(StandardStream::kError, std::string(line) + "\n");
  };
  // Synchronize access makes the kept handles waitable; the limited query right lets the scan read
  // image paths.
  auto found = find_app_processes(
      program_file(path), kProcessSynchronize | kProcessQueryLimitedInformation, to_standard_error);
  if (!found) return std::move(found).error();
  std::vector<FoundProcess> kept;
  for (auto& process : *found) {
    const auto session = process_session_id(process.pid);
    if (!session || *session != *own_session) continue;  // its handle closes here
    const auto owner = process_owner_sid(process.pid);
    if (!owner || *owner != *own_sid) continue;
    kept.push_back(std::move(process));
  }
  return kept;
}

}  // namespace ovrim::platform
