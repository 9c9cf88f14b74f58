#pragma once
// "ovrim diagnostics [output.zip]": the diagnostics archive written without the app. It gathers
// the local sources on a blocking thread while it asks the service for its journal and status,
// writes the archive, prints where it is and shows it in its folder. Plain lines on standard
// output and standard error, and an exit status of its own.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/service_view.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "diagnostics/export_state.hpp"
#include "pipe/client_timing.hpp"

namespace ovrim::cli {

inline constexpr std::string_view kDiagnosticsUsage = "Usage: ovrim diagnostics [output.zip]\n";
inline constexpr std::string_view kNoOutputPath = "Specify an output ZIP path.\n";
inline constexpr std::string_view kExportFailed =
    "Diagnostic export failed; destination was preserved.\n";
inline constexpr std::string_view kRevealFailed =
    "The ZIP was saved, but its folder could not be opened.\n";

struct DiagnosticsSetup {
  std::function<common::Result<std::filesystem::path>()> profile_folder;
  const common::Clock* clock = &common::SystemClock::instance();
  // The local collection; runs on `blocking`. An exception is a collection without a result.
  std::function<diagnostics::ExportInput()> collect;
  asio::any_io_executor blocking;
  ServicePort* service = nullptr;
  pipe::ClientTiming* timing = nullptr;
  std::function<common::Result<common::json::Value>(diagnostics::ExportInput,
                                                    const std::filesystem::path&)>
      write_bundle;
  // Shows the saved file in its folder; runs on `blocking`.
  std::function<common::Status(const std::filesystem::path&)> reveal;
  std::function<void(std::string_view)> write_output;
  std::function<void(std::string_view)> write_error;
};

// "<profile>/Downloads/OvrimVPN-diagnostics-<Unix ms>.zip" (0 ms before 1970).
std::filesystem::path default_diagnostics_path(const std::filesystem::path& profile,
                                               const common::Clock& clock);

// Runs the command with the arguments after "diagnostics"; answers its exit status.
asio::awaitable<int> run_diagnostics_command(const DiagnosticsSetup& setup,
                                             std::vector<std::string> arguments);

// The setup of the program itself: the real collectors, service pipe, archive writer and shell.
DiagnosticsSetup program_diagnostics_setup(asio::any_io_executor blocking);

}  // namespace ovrim::cli
