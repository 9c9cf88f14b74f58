#pragma once
// The page command that saves a diagnostics archive where the user chooses: the save dialog, then
// four kinds of evidence gathered at the same time (the local collection, the service's journal
// and live state, the host's own diagnostics state and the connectivity checks), the archive
// written and shown in its folder. One export at a time per process.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/service_view.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "diagnostics/export_state.hpp"
#include "features/host_request.hpp"
#include "pipe/client_timing.hpp"
#include "shell/window_host.hpp"
#include "tray/dispatcher.hpp"
#include "tray/runtime_records.hpp"

namespace ovrim::features {

inline constexpr std::string_view kSaveTitleRussian = "Сохранить диагностику";
inline constexpr std::string_view kSaveTitleEnglish = "Save diagnostic logs";
inline constexpr std::chrono::seconds kHostDiagnosticsLimit{8};
inline constexpr std::string_view kExportFailed = "export_failed";
inline constexpr std::string_view kExportBusy = "busy";

// "OvrimVPN-diagnostics-<whole Unix seconds>.zip"; 0 seconds before 1970.
std::string default_diagnostics_name(const common::Clock& clock);

// The Russian title for exactly "ru", the English one for anything else.
std::string_view save_dialog_title(std::string_view language);

// The evidence of one export.
struct AppEvidence {
  std::optional<diagnostics::ExportInput> collection;  // nothing when the collection task failed
  common::json::Value helper;        // the service's journal section, or its failure record
  common::json::Value helper_state;  // the service's live state, or its failure record
  common::json::Value host_state;    // the host's diagnostics object, or null
  common::json::Value egress;        // the connectivity record
};

// The state handed to the export: the host's diagnostics object (an empty object when it is not
// one) with "helper", "helperState" and "egressCheck" set. The service's journal section replaces
// the host's "helper" unless it is unavailable while the host's own one is available.
common::json::Value export_state_object(const AppEvidence& evidence);

struct SaveDiagnosticsDeps {
  shell::WindowHost* host = nullptr;
  tray::RuntimeRecords* records = nullptr;
  const common::Clock* clock = &common::SystemClock::instance();
  asio::any_io_executor runtime;   // where an export's task runs
  asio::any_io_executor blocking;  // the local collection and the writing step
  std::function<diagnostics::ExportInput()> collect;
  cli::ServicePort* service = nullptr;
  pipe::ClientTiming* timing = nullptr;
  HostRequest host_request;
  // The connectivity record; null when no checks are wired in.
  std::function<asio::awaitable<common::json::Value>()> connectivity_checks;
  std::function<common::Result<common::json::Value>(diagnostics::ExportInput,
                                                    const std::filesystem::path&)>
      write_bundle;
  // Shows the written file in its folder; its failure is ignored.
  std::function<common::Status(const std::filesystem::path&)> reveal;
};

// The four branches side by side; completes when all have.
asio::awaitable<AppEvidence> collect_app_diagnostics(const SaveDiagnosticsDeps& deps);

class DiagnosticsSaver : public std::enable_shared_from_this<DiagnosticsSaver> {
 public:
  explicit DiagnosticsSaver(SaveDiagnosticsDeps deps) : deps_(std::move(deps)) {}

  // The command for a caller the dispatcher has already checked. Answers {"status":"cancelled"},
  // {"status":"saved"}, {"status":"partial"}, "busy" or "export_failed".
  void save(const shell::Caller& caller, std::string_view language, shell::InvokeReply reply);

  bool exporting() const { return exporting_.load(); }

 private:
  asio::awaitable<void> export_to(std::filesystem::path destination, shell::InvokeReply reply);
  void finish(shell::InvokeReply& reply, common::Result<std::string> answer);

  SaveDiagnosticsDeps deps_;
  std::atomic<bool> exporting_{false};
};

// The program's saver: the real collection, service pipe, archive writer and shell. The
// connectivity checks are left for the caller to set.
SaveDiagnosticsDeps program_save_diagnostics(shell::WindowHost& host, tray::RuntimeRecords& records,
                                             asio::any_io_executor runtime,
                                             asio::any_io_executor blocking,
                                             HostRequest host_request);

// Answers "save_diagnostics" through `saver`.
void register_save_diagnostics(tray::DispatcherDeps& dispatcher,
                               std::shared_ptr<DiagnosticsSaver> saver);

}  // namespace ovrim::features
