/*
 * Runs one diagnostics export from the page's request to its reply. The saver takes a busy flag,
 * asks for a destination, gathers evidence in three parallel branches (the local collection
 * travels inside the service branch), merges it into one state object and writes the archive on
 * the blocking executor. The flag stays set from the request until finish clears it, just before
 * the reply goes out. Host or connectivity evidence that fails becomes null and the export goes
 * on, but without the local collection nothing is written.
 */
#include "features/save_diagnostics.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "cli/blocking_call.hpp"
#include "cli/service_diagnostics.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/collection_step.hpp"
#include "diagnostics/export_preparation.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/json_members.hpp"
#include "diagnostics/reveal_export.hpp"
#include "features/connectivity_checks.hpp"
#include "pipe/deadline.hpp"
#include "platform/product_folders.hpp"

namespace ovrim::features {

namespace json = common::json;
namespace fs = std::filesystem;
using diagnostics::compact_json;

namespace {

// Only the JSON boolean true counts: a null pointer, a non-object, a missing flag or the text
// "true" all mean unavailable.
bool available(const json::Value* section) {
  const json::Value* flag =
      section != nullptr && section->is_object() ? section->find("available") : nullptr;
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

asio::awaitable<std::optional<diagnostics::ExportInput>> collect_on(
    asio::any_io_executor blocking, std::function<diagnostics::ExportInput()> collect) {
  co_return co_await cli::call_blocking(std::move(blocking), std::move(collect));
}

// The host's own diagnostics state without the service's journal; null when the host fails or
// does not answer within 8 s.
asio::awaitable<json::Value> host_branch(const SaveDiagnosticsDeps& deps) {
  diagnostics::JsonObject action;
  action.set_string("operation", "diagnostics").set_bool("skipHelper", true);
  const auto deadline = deps.timing->now() + kHostDiagnosticsLimit;
  auto answer = co_await pipe::run_until(*deps.timing, deadline, deps.host_request(action.take()));
  if (!answer || !*answer) co_return json::Value();
  co_return std::move(**answer);
}

asio::awaitable<json::Value> connectivity_branch(const SaveDiagnosticsDeps& deps) {
  if (!deps.connectivity_checks) co_return json::Value();
  co_return co_await deps.connectivity_checks();
}

// The writing step: the archive, then the reveal when it was written.
struct Written {
  // Wrapped in a struct so that a failure of the blocking call and a failure of the writer stay
  // two separate results for export_to.
  common::Result<json::Value> status;
};

}  // namespace

std::string default_diagnostics_name(const common::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // The cast drops the fraction: 1700000000999 ms gives 1700000000, while -5000 ms gives -5, which
  // is then raised to 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return "OvrimVPN-diagnostics-" + std::to_string(seconds > 0 ? seconds : 0) + ".zip";
}

std::string_view save_dialog_title(std::string_view language) {
  return language == "ru" ? kSaveTitleRussian : kSaveTitleEnglish;
}

json::Value export_state_object(const AppEvidence& evidence) {
  json::Value state =
      evidence.host_state.is_object() ? evidence.host_state : json::Value::make_object({});
  // Decided before anything is set, because the host's section sits in the same member that the
  // service's would overwrite. With both unavailable the service's record wins, so its failure
  // reason is the one exported.
  const bool keep_host_helper =
      !available(&evidence.helper) && available(diagnostics::find_member(state, "helper"));
  if (!keep_host_helper) diagnostics::set_member(state, "helper", evidence.helper);
  diagnostics::set_member(state, "helperState", evidence.helper_state);
  diagnostics::set_member(state, "egressCheck", evidence.egress);
  return state;
}

// Waiting for all keeps one branch's failure from cancelling the others; an exception comes back
// as that branch's own error value. The branches hold deps by reference, so it must live until
// this completes.
asio::awaitable<AppEvidence> collect_app_diagnostics(const SaveDiagnosticsDeps& deps) {
  const auto executor = co_await asio::this_coro::executor;
  // The service branch starts the blocking collection before it sends anything.
  auto [order, service_error, service, host_error, host, egress_error, egress] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         cli::fetch_service_diagnostics(collect_on(deps.blocking, deps.collect),
                                                        *deps.service, *deps.timing),
                         asio::experimental::deferred),
          asio::co_spawn(executor, host_branch(deps), asio::experimental::deferred),
          asio::co_spawn(executor, connectivity_branch(deps), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  AppEvidence evidence;
  // The collection arrives through the service branch, so an exception there also leaves it empty
  // and the export fails.
  if (!service_error) {
    evidence.collection = std::move(service.collection);
    evidence.helper = std::move(service.helper);
    evidence.helper_state = std::move(service.helper_state);
  }
  if (!host_error) evidence.host_state = std::move(host);
  if (!egress_error) evidence.egress = std::move(egress);
  co_return evidence;
}

void DiagnosticsSaver::save(const shell::Caller& caller, std::string_view language,
                            shell::InvokeReply reply) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous
  // requests only one proceeds. The refusal bypasses finish, which would clear the flag of the
  // export still running.
  if (exporting_.exchange(true, std::memory_order_seq_cst)) {
    reply(common::make_error(std::string(kExportBusy)));
    return;
  }
  shell::SaveDialogRequest request;
  request.owner_label = caller.label;
  request.title = std::string(save_dialog_title(language));
  request.default_name = default_diagnostics_name(*deps_.clock);
  request.filter_name = "ZIP";
  request.filter_extensions = {"zip"};
  // Needs the saver to be owned by a shared_ptr; the callback's copy keeps it alive while the
  // dialog is open.
  auto self = shared_from_this();
  deps_.host->save_file_dialog(
      request, [self, reply = std::move(reply)](std::optional<std::string> path) mutable {
        // Cancelling still goes through finish, otherwise later requests would be answered busy.
        if (!path) {
          self->finish(reply, std::string(R"({"status":"cancelled"})"));
          return;
        }
        // The path is used as the dialog gave it: no extension is added, nothing is checked.
        asio::co_spawn(self->deps_.runtime,
                       self->export_to(platform::path_from_text(*path), std::move(reply)),
                       asio::detached);
      });
}

void DiagnosticsSaver::finish(shell::InvokeReply& reply, common::Result<std::string> answer) {
  // Cleared before the reply, so a new export started from within the reply is not refused.
  exporting_.store(false, std::memory_order_release);
  reply(std::move(answer));
}

asio::awaitable<void> DiagnosticsSaver::export_to(fs::path destination, shell::InvokeReply reply) {
  AppEvidence evidence = co_await collect_app_diagnostics(deps_);
  if (!evidence.collection) {
    finish(reply, common::make_error(std::string(kExportFailed)));
    co_return;
  }
  diagnostics::ExportInput input = std::move(*evidence.collection);
  diagnostics::prepare_export(input, export_state_object(evidence), *deps_.clock);
  // The step owns its functions, input and destination, so the blocking thread reads nothing from
  // the saver. The input is moved out when it runs, which makes the step good for a single run.
  auto write = [write_bundle = deps_.write_bundle, reveal = deps_.reveal, input = std::move(input),
                destination]() mutable {
    Written written{write_bundle(std::move(input), destination)};
    if (written.status && reveal) (void)reveal(destination);
    return written;
  };
  auto written = co_await cli::call_blocking(deps_.blocking, std::move(write));
  if (!written) {
    finish(reply, common::make_error(std::string(kExportFailed)));
    co_return;
  }
  // The exportFinished event is recorded only once the writer has returned a result; a missing
  // collection or a failed blocking call is answered without one.
  if (!written->status) {
    deps_.records->record_runtime_event("exportFinished", "failed");
    finish(reply, common::make_error(std::string(kExportFailed)));
    co_return;
  }
  deps_.records->record_runtime_event("exportFinished", "successful");
  finish(reply, compact_json(*written->status));
}

SaveDiagnosticsDeps program_save_diagnostics(shell::WindowHost& host, tray::RuntimeRecords& records,
                                             asio::any_io_executor runtime,
                                             asio::any_io_executor blocking,
                                             HostRequest host_request) {
  // Everything but the clock is filled in here; the clock keeps its default, the system one. host
  // and records are held as plain pointers and must outlive the saver.
  SaveDiagnosticsDeps deps;
  deps.host = &host;
  deps.records = &records;
  deps.runtime = std::move(runtime);
  deps.blocking = std::move(blocking);
  deps.collect = [] { return diagnostics::collect_sources(); };
  deps.service = &cli::service_pipe();
  deps.timing = &pipe::runtime_timing();
  deps.host_request = std::move(host_request);
  deps.write_bundle = diagnostics::write_bundle;
  deps.reveal = diagnostics::reveal_export;
  // The probes block for up to their total budget: on the blocking pool, beside the other evidence.
  deps.connectivity_checks = [pool = deps.blocking]() -> asio::awaitable<json::Value> {
    auto probes = [] { return run_connectivity_checks(); };
    // The coroutine reads pool through the lambda object, so the function stored in deps must
    // outlive the awaitable it returned.
    auto record = co_await cli::call_blocking(pool, std::move(probes));
    co_return record ? std::move(*record) : json::Value();
  };
  return deps;
}

void register_save_diagnostics(tray::DispatcherDeps& dispatcher,
                               std::shared_ptr<DiagnosticsSaver> saver) {
  dispatcher.features["save_diagnostics"] =
      [saver](const shell::Caller& caller, const json::Value& args, shell::InvokeReply reply) {
        // The language is dereferenced directly, so args must already be known to hold it as text.
        saver->save(caller, args.find("language")->as_string(), std::move(reply));
      };
}

}  // namespace ovrim::features
