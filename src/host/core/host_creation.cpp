/*
 * Builds a host from the stored files, the environment and the hooks, and keeps it in a cell.
 * HostCell::get() is the main path: it returns the stored host at once, or runs load_host_state on
 * a blocking worker and then stores the result under the cell's mutex. That mutex is not held
 * while a build runs. The caller whose host was stored also starts the endless maintenance loop.
 * The process-wide cell lives in a function-local static behind a mutex of its own and is made on
 * first use unless it was configured before.
 */
#include "host/core/host_creation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>

#include "analytics/client.hpp"
#include "connection/rules/country_ranges.hpp"
#include "host/core/host_journal.hpp"
#include "host/vault.hpp"
#include "pipe/trace_context.hpp"
#include "platform/ui_languages.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

// The low ten bits of a LANGID are the primary language and the bits above them the regional
// variant.
constexpr std::uint16_t kPrimaryLanguageMask = 0x3ff;
constexpr std::uint16_t kLangEnglish = 0x09;
constexpr std::uint16_t kLangRussian = 0x19;
constexpr std::string_view kReleasePrefix = "# release: ";

// The hooks are completed first because the backend options below take their journal and clock
// from them.
HostEnvironment complete_environment(HostEnvironment environment) {
  environment.hooks = complete_hooks(std::move(environment.hooks));
  if (environment.folder == nullptr) environment.folder = &desktop_data_folder();
  if (!environment.getenv) {
    // A string_view need not end in a null character, so the name is copied for the C call. The
    // value is copied too, since a later change of the environment may invalidate the pointer.
    environment.getenv = [](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
  if (!environment.start_analytics) {
    environment.start_analytics = [](analytics::AnalyticsConfig config) {
      return client_sink(analytics::start_client(std::move(config)));
    };
  }
  if (!environment.default_ui_language) {
    environment.default_ui_language = [] { return platform::default_ui_language_id(); };
  }
  if (!environment.preferred_language)
    environment.preferred_language = [] { return system_language(); };
  if (!environment.start_journal) environment.start_journal = start_host_journal;
  // A recorder given by the caller is kept, but the clock on the next line is overwritten in every
  // case, so the host and the backend read the same time.
  if (!environment.backend.record) environment.backend.record = environment.hooks.journal;
  environment.backend.clock = environment.hooks.clock;
  return environment;
}

// Gives the object its starting keys. Only the user name comes from the vault; it is null when no
// session is stored.
StateObject initial_state_object(const HostEnvironment& environment, const Vault& vault) {
  StateObject object;
  set_state_text(object, "platform", "windows");
  set_state_text(object, "appVersion", kAppVersion);
  const auto language = system_language_word(environment.default_ui_language());
  set_state(object, "systemLanguage", language ? text_value(*language) : Value());
  set_state_text(object, "setupState", "unknown");
  for (const char* flag : {"setupComplete", "helperInstalled", "updateRequired",
                           "loginApprovalRequired", "statisticsAvailable"}) {
    set_state(object, flag, Value::make_bool(false));
  }
  set_state(object, "receivedBytes", Value::make_unsigned(0));
  set_state(object, "sentBytes", Value::make_unsigned(0));
  set_state(object, "devices", Value::make_array({}));
  for (const char* key : {"appliedCountryRouting", "activeTransport", "connectingStage"}) {
    set_state_null(object, key);
  }
  set_state_text(object, "countryRanges",
                 country_ranges_release(connection::built_in_country_text()));
  set_state(object, "username",
            vault.session ? text_value(vault.session->username.view()) : Value());
  return object;
}

// Returns null when the data folder has no directory or the client gives no sink; start-up goes on
// in both cases.
std::unique_ptr<AnalyticsSink> start_host_analytics(const HostEnvironment& environment) {
  const bool qa = env_switch(environment.getenv("OVRIM_ANALYTICS_QA"));
  const auto dir = environment.folder->dir();
  if (!dir) return nullptr;
  const bool ignore = env_switch(environment.getenv("OVRIM_ANALYTICS_IGNORE"));
  auto sink = environment.start_analytics(host_analytics_config(*dir, qa, !ignore));
  if (sink) {
    sink->set_active(false);
    sink->capture(analytics::ObserveRelease{});
  }
  return sink;
}

// The pause begins when a round ends, so rounds never overlap: after a round of 5 seconds the next
// starts about 7 seconds after that one began. The loop owns a share of the host and so keeps it
// alive.
asio::awaitable<void> maintenance_task(std::shared_ptr<Host> host) {
  for (;;) {
    co_await host->hooks().maintenance_round(host);
    asio::steady_timer pause(co_await asio::this_coro::executor, kMaintenanceInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The host outlives the request that first asked for it, so its locks and tasks must not stay
// bound to that request's tracing executor. The type check makes the target pointer below
// non-null.
asio::any_io_executor without_trace(const asio::any_io_executor& executor) {
  if (executor.target_type() == typeid(pipe::TraceExecutor)) {
    return executor.target<pipe::TraceExecutor>()->inner();
  }
  return executor;
}

std::mutex& process_cell_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Call only with process_cell_mutex held; the slot has no protection of its own.
std::unique_ptr<HostCell>& process_cell_slot() {
  static std::unique_ptr<HostCell> cell;
  return cell;
}

}  // namespace

bool env_switch(const std::optional<std::string>& value) { return value && *value == "1"; }

// The qa flag picks both the producer key and the storage folder, so the two modes never share
// stored data. Turning capture off is only a setting here: the client is still started.
analytics::AnalyticsConfig host_analytics_config(const std::filesystem::path& data_dir, bool qa,
                                                 bool capture_enabled) {
  analytics::AnalyticsConfig config;
  config.collector_url = std::string(analytics::built_in_collector_origin());
  config.producer_key = std::string(analytics::built_in_producer_key(qa));
  config.app_version = std::string(kAppVersion);
  config.app_build = std::string(kAppVersion);
  config.release_channel = analytics::channels::stable;
  config.storage_dir = data_dir / (qa ? kAnalyticsQaFolder : kAnalyticsFolder);
  config.expires_at_ms = kAnalyticsExpiresAtMs;
  config.qa = qa;
  config.capture_enabled = capture_enabled;
  return config;
}

std::optional<std::string_view> system_language_word(std::uint16_t language_id) {
  // For example 0x0809 & 0x3ff is 0x009, English, and 0x0419 gives 0x019, Russian.
  const std::uint16_t primary = language_id & kPrimaryLanguageMask;
  if (primary == kLangEnglish) return "en";
  if (primary == kLangRussian) return "ru";
  return std::nullopt;
}

std::string country_ranges_release(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, end);
    if (line.starts_with(kReleasePrefix)) {
      line.remove_prefix(kReleasePrefix.size());
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos) return {};
      const auto last = line.find_last_not_of(" \t\r");
      // With " 2026-10 \r" left after the prefix, first is 1 and last is 7, so seven characters
      // from index 1 are kept: "2026-10".
      return std::string(line.substr(first, last - first + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Blocks on file access, so get() calls it from a blocking worker. The preferences are loaded
// before the vault, so a repair of their file stays even when the vault then fails.
common::Result<std::shared_ptr<Host>> load_host_state(const HostEnvironment& environment,
                                                      const asio::any_io_executor& executor) {
  DataFolder& folder = *environment.folder;
  environment.start_journal(folder);
  auto preferences = load_preferences(folder, environment.preferred_language());
  if (!preferences) return preferences.error();
  std::map<std::string, bool, std::less<>> availability;
  for (const auto& path : preferences->apps) {
    availability[path] = environment.hooks.path_examinable(path);
  }
  auto vault = load_vault(folder);
  if (!vault) return vault.error();
  HostState state;
  state.object = initial_state_object(environment, *vault);
  auto analytics_sink = start_host_analytics(environment);
  const Preferences& p = *preferences;
  // No session means no wish to connect. With one, resuming after an update wins over everything
  // else; otherwise auto-connect must be on, and only an explicit false stops it, so an unset wish
  // counts as yes.
  state.desired_connected =
      vault->session.has_value() &&
      (p.resume_after_update || (p.auto_connect && p.desired_connected != std::optional(false)));
  // The wish had to be computed first, because `p` refers to the preferences moved away here.
  state.preferences = std::move(preferences).value();
  state.app_availability = std::move(availability);
  state.phase = HostPhase::kLoading;
  // The vault moves into the backend context, so whatever needs the session has to be read above
  // this line.
  auto backend = new_backend_context(folder, std::move(vault).value(), environment.backend);
  if (!backend) return backend.error();  // the analytics sink is dropped with it
  return std::make_shared<Host>(executor, environment.hooks, std::move(backend).value(),
                                std::move(analytics_sink), std::move(state));
}

HostCell::HostCell(HostEnvironment environment)
    : environment_(complete_environment(std::move(environment))) {}

// Fills in only the hooks and the folder. The other members can stay empty because get() finds the
// host and never reaches a build. `host` must not be null.
HostCell::HostCell(std::shared_ptr<Host> host) : host_(std::move(host)), own_journal_(false) {
  environment_.hooks = host_->hooks();
  environment_.folder = &host_->backend().folder();
}

std::shared_ptr<Host> HostCell::existing() const {
  std::lock_guard lock(mutex_);
  return host_;
}

// load_host_state starts the journal without going through this flag, so a start function has to
// accept repeated calls.
void HostCell::start_journal() {
  if (!own_journal_) return;
  std::call_once(journal_once_, [this] { environment_.start_journal(*environment_.folder); });
}

// The build captures `this`, so the cell must outlive the call. A failure is not remembered: the
// next caller builds again.
asio::awaitable<common::Result<std::shared_ptr<Host>>> HostCell::get() {
  if (auto host = existing()) co_return host;
  const auto executor = without_trace(co_await asio::this_coro::executor);
  auto build = [this, executor] { return load_host_state(environment_, executor); };
  auto built = co_await service::run_blocking(environment_.hooks.blocking, std::move(build));
  // Counted before the result is looked at, so a failed build counts as well.
  builds_.fetch_add(1);
  if (!built) co_return built.error();
  std::shared_ptr<Host> winner;
  bool stored = false;
  {
    // Covers just the check and the store. There must be no co_await in this block, since the
    // coroutine could resume on another thread than the one that locked the mutex.
    std::lock_guard lock(mutex_);
    if (!host_) {
      host_ = *built;
      stored = true;
    }
    winner = host_;
  }
  // Runs after the mutex is released, so destroying a losing host does not hold up other callers.
  // For the winner it only drops a spare reference.
  built = common::Result<std::shared_ptr<Host>>(nullptr);  // a losing host is released here
  if (stored) {
    maintenance_tasks_.fetch_add(1);
    asio::co_spawn(executor, maintenance_task(winner), asio::detached);
  }
  co_return winner;
}

// Replacing the cell destroys the former one, and references handed out by process_host_cell()
// would dangle.
void configure_process_host(HostEnvironment environment) {
  std::lock_guard lock(process_cell_mutex());
  process_cell_slot() = std::make_unique<HostCell>(std::move(environment));
}

// The reference stays valid after the lock is released because the slot owns the cell on the heap.
HostCell& process_host_cell() {
  std::lock_guard lock(process_cell_mutex());
  auto& slot = process_cell_slot();
  if (!slot) slot = std::make_unique<HostCell>(HostEnvironment{});
  return *slot;
}

asio::awaitable<common::Result<std::shared_ptr<Host>>> shared_host() {
  co_return co_await process_host_cell().get();
}

}  // namespace ovrim::host
