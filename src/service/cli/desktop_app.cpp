/*
 * Ends or finds the processes of two programs in the installation folder. Stopping works in
 * passes: end what is found, test that both files open exclusively, then sleep and start again
 * while a file is busy. One deadline covers all passes and all waits inside them. Only a busy file
 * is retried; a failed search or a process that will not end stops the work at once. Finding uses
 * the same paths but ends nothing.
 */
#include "service/cli/desktop_app.hpp"

#include <array>
#include <optional>

#include "platform/app_processes.hpp"
#include "platform/process_control.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::service {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Rights are fixed when a handle is opened, so the search must already ask for what end_process
// needs: terminate to end the process and synchronize to wait for it.
constexpr std::uint32_t kStopAccess = platform::kProcessSynchronize | platform::kProcessTerminate |
                                      platform::kProcessQueryLimitedInformation;

struct BusyFile {
  fs::path file;
  platform::Win32Error error = platform::kErrorSuccess;
};

// Prints the line and puts the same text in the error, so callers just return the result and must
// not print it again.
common::Error app_failure(const SetupContext& context, std::string_view word,
                          const std::string& line) {
  context.console.error_line(line);
  return common::make_error(word, line);
}

// Ends one found process and waits for it until the deadline.
common::Status end_process(const SetupContext& context, platform::FoundProcess& found,
                           common::Clock::MonotonicTime deadline) {
  const std::string pid = std::to_string(found.pid);
  const auto terminated = found.handle.terminate(1);
  // Terminating can fail because the process has already exited. The zero wait tells that apart
  // from a real refusal, and only a process still alive is a failure.
  if (terminated != platform::kErrorSuccess &&
      found.handle.wait(milliseconds(0)).outcome != platform::WaitOutcome::kEnded) {
    return app_failure(context, "appCloseFailed",
                       "close app process " + pid + ": Win32 error " + std::to_string(terminated));
  }
  // Earlier processes may have used up the time. Clamping to zero avoids a negative wait and still
  // lets a process that has already ended count as ended. With 29.9 s of 30 s gone, this one gets
  // 100 ms.
  const auto left = std::max(deadline - context.clock->monotonic_now(),
                             common::Clock::MonotonicTime::duration::zero());
  const auto waited = found.handle.wait(std::chrono::duration_cast<milliseconds>(left));
  if (waited.outcome == platform::WaitOutcome::kTimedOut) {
    return app_failure(context, "appRunning",
                       "app process " + pid + " did not exit within 30 seconds");
  }
  if (waited.outcome == platform::WaitOutcome::kFailed) {
    return app_failure(
        context, "appCloseFailed",
        "wait for app process " + pid + ": Win32 error " + std::to_string(waited.error));
  }
  found.handle.close();
  return {};
}

// One pass over the processes of both programs.
common::Status end_app_processes(const SetupContext& context,
                                 const std::array<fs::path, 2>& targets,
                                 common::Clock::MonotonicTime deadline) {
  // The first failure returns at once, so processes later in the order are left running.
  for (const auto& target : targets) {
    // Searched anew on each pass, which also catches a process started since the last one.
    auto found = platform::find_app_processes(target, kStopAccess, context.console.error_lines());
    if (!found) return std::move(found).error();
    for (auto& process : *found) {
      if (auto ended = end_process(context, process, deadline); !ended) return ended;
    }
  }
  return {};
}

// The first of the two files that cannot be opened exclusively; a missing file is free.
std::optional<BusyFile> first_busy_file(const std::array<fs::path, 2>& targets) {
  for (const auto& target : targets) {
    const auto error = platform::check_exclusive_write_open(target);
    // A file or folder that does not exist cannot be held by anyone, so a partial installation
    // does not block the stop.
    if (error != platform::kErrorSuccess && error != platform::kErrorFileNotFound &&
        error != platform::kErrorPathNotFound) {
      return BusyFile{target, error};
    }
  }
  return std::nullopt;
}

// Picks the code word from the Win32 error; errors other than the two named keep "fileOpenFailed".
// Error 32, a sharing violation, gives "fileSharingViolation" and a line ending in "(Win32 error
// 32)".
common::Error busy_file_failure(const SetupContext& context, const BusyFile& busy) {
  std::string_view word = "fileOpenFailed";
  std::string text = "The write-open check failed";
  if (busy.error == platform::kErrorAccessDenied) {
    word = "fileAccessDenied";
    text = "Windows denied the exclusive write-open check";
  } else if (busy.error == platform::kErrorSharingViolation) {
    word = "fileSharingViolation";
    text = "Windows reported a sharing violation";
  }
  return app_failure(context, word,
                     text + " for " + platform::path_text(busy.file) + " (Win32 error " +
                         std::to_string(busy.error) + ")");
}

// The array's order is the order in which both callers handle the programs. An error from the
// folder lookup is passed on as it came.
common::Result<std::array<fs::path, 2>> target_programs(const SetupContext& context) {
  auto folder = context.install_dir();
  if (!folder) return std::move(folder).error();
  return std::array<fs::path, 2>{*folder / std::string(kLauncherProgramFile),
                                 *folder / std::string(kDesktopProgramFile)};
}

}  // namespace

common::Status stop_desktop_app(SetupContext& context) {
  const auto targets = target_programs(context);
  if (!targets) return targets.error();
  // Comes before the first search because the privilege matters at the moment process handles are
  // opened.
  platform::enable_debug_privilege();
  // Set once, outside the loop, so that repeated passes cannot extend the time.
  const auto deadline = context.clock->monotonic_now() + context.limits.app_deadline;
  for (;;) {
    if (auto ended = end_app_processes(context, *targets, deadline); !ended) return ended;
    const auto busy = first_busy_file(*targets);
    if (!busy) return {};
    // Tested after the file check, so at least one full pass is made, and files found free at the
    // last moment still count as success.
    if (context.clock->monotonic_now() >= deadline) return busy_file_failure(context, *busy);
    context.sleep(context.limits.poll_interval);
  }
}

common::Result<bool> find_desktop_app(SetupContext& context) {
  const auto targets = target_programs(context);
  if (!targets) return targets.error();
  for (const auto& target : *targets) {
    // Asks for the query right alone, as nothing is ended or waited for here.
    auto found = platform::find_app_processes(target, platform::kProcessQueryLimitedInformation,
                                              context.console.error_lines());
    if (!found) return std::move(found).error();
    if (!found->empty()) return true;
  }
  return false;
}

}  // namespace ovrim::service
