/*
 * Runs the diagnostics command from its arguments to an exit status: choose the destination,
 * gather, prepare, write, report, then show the file. Status 2 means no destination could be
 * settled, 1 that gathering or writing failed, and 0 that the archive was written. The effects go
 * through the functions and pointers of a setup struct, which the last function fills with the
 * real ones.
 */
#include "cli/diagnostics_command.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "cli/agent_reply.hpp"
#include "cli/blocking_call.hpp"
#include "cli/service_diagnostics.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/collection_step.hpp"
#include "diagnostics/export_preparation.hpp"
#include "diagnostics/reveal_export.hpp"
#include "platform/console_output.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::cli {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

// Takes both parameters by value, since an asio awaitable does not run until awaited and its frame
// must own what it will use by then.
asio::awaitable<std::optional<diagnostics::ExportInput>> collect_on(
    asio::any_io_executor blocking, std::function<diagnostics::ExportInput()> collect) {
  co_return co_await call_blocking(std::move(blocking), std::move(collect));
}

// The reveal on a blocking thread; false when it failed or ended without a result.
asio::awaitable<bool> reveal_on(const DiagnosticsSetup& setup, fs::path path) {
  // The closure holds its own copy of the function and the path, so the work on the other thread
  // refers to neither the setup nor this frame.
  std::function<bool()> work = [reveal = setup.reveal, path = std::move(path)] {
    return reveal(path).ok();
  };
  const auto shown = co_await call_blocking(setup.blocking, std::move(work));
  co_return shown.value_or(false);
}

// Call this with a successful result only, because it is dereferenced unchecked. A missing or
// non-text status reads as "saved".
std::string status_word(const common::Result<json::Value>& written) {
  const json::Value* status = written->is_object() ? written->find("status") : nullptr;
  if (status != nullptr && status->is_string()) return std::string(status->as_string());
  return "saved";
}

}  // namespace

fs::path default_diagnostics_path(const fs::path& profile, const common::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Clamped before the cast, as -1 ms would otherwise turn into 18446744073709551615.
  const std::uint64_t stamp = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return profile / "Downloads" / ("OvrimVPN-diagnostics-" + std::to_string(stamp) + ".zip");
}

asio::awaitable<int> run_diagnostics_command(const DiagnosticsSetup& setup,
                                             std::vector<std::string> arguments) {
  if (arguments.size() > 1) {
    setup.write_error(kDiagnosticsUsage);
    co_return 2;
  }
  fs::path destination;
  std::string shown;
  if (arguments.size() == 1) {
    shown = arguments[0];
    // The typed text is kept for the final message, while the converted path is used for the file
    // work.
    destination = platform::path_from_text(shown);
  } else {
    const auto profile = setup.profile_folder();
    if (!profile) {
      setup.write_error(kNoOutputPath);
      co_return 2;
    }
    destination = default_diagnostics_path(*profile, *setup.clock);
    shown = platform::path_text(destination);
  }
  ServiceDiagnostics gathered = co_await fetch_service_diagnostics(
      collect_on(setup.blocking, setup.collect), *setup.service, *setup.timing);
  // Without the local collection nothing is written, even if the service did answer.
  if (!gathered.collection) {
    setup.write_error(kExportFailed);
    co_return 1;
  }
  diagnostics::ExportInput input = std::move(*gathered.collection);
  // Changes the input in place, so it has to run before the input is moved into the writer.
  diagnostics::prepare_export(input,
                              json_object({{"helper", std::move(gathered.helper)},
                                           {"helperState", std::move(gathered.helper_state)}}),
                              *setup.clock);
  const auto written = setup.write_bundle(std::move(input), destination);
  if (!written) {
    setup.write_error(kExportFailed);
    co_return 1;
  }
  // Printed before the reveal, so the user learns the path even if the folder cannot be opened.
  // That failure leaves the status at 0.
  setup.write_output(status_word(written) + ": " + shown + "\n");
  if (!co_await reveal_on(setup, destination)) setup.write_error(kRevealFailed);
  co_return 0;
}

DiagnosticsSetup program_diagnostics_setup(asio::any_io_executor blocking) {
  DiagnosticsSetup setup;
  setup.profile_folder = platform::profile_folder;
  setup.collect = [] { return diagnostics::collect_sources(); };
  setup.blocking = std::move(blocking);
  // The setup keeps bare pointers to the service and the timing and owns neither, so both must
  // outlive the command.
  setup.service = &service_pipe();
  setup.timing = &pipe::runtime_timing();
  setup.write_bundle = diagnostics::write_bundle;
  setup.reveal = diagnostics::reveal_export;
  setup.write_output = [](std::string_view text) {
    platform::write_console_text(platform::StandardStream::kOutput, text);
  };
  setup.write_error = [](std::string_view text) {
    platform::write_console_text(platform::StandardStream::kError, text);
  };
  return setup;
}

}  // namespace ovrim::cli
