#pragma once
// Creation of the process's host on first use, and the start-up that fills it: the preferences and
// credentials read (and repaired), the initial state, the analytics client, the backend context;
// then the one maintenance task of the process.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/backend_context.hpp"
#include "analytics/config.hpp"
#include "common/result.hpp"
#include "host/core/host.hpp"
#include "host/data_folder.hpp"

namespace ovrim::host {

inline constexpr std::string_view kAppVersion = "0.4.5";
// The analytics client captures nothing after this time (2099-01-01 00:00:00 UTC).
inline constexpr std::int64_t kAnalyticsExpiresAtMs = 4070908800000;
inline constexpr std::string_view kAnalyticsFolder = "analytics-tovel";
inline constexpr std::string_view kAnalyticsQaFolder = "analytics-tovel-qa";
// The maintenance task sleeps this long between two rounds.
inline constexpr std::chrono::seconds kMaintenanceInterval{2};

// What creation reads from outside; every member left empty gets the app's own.
struct HostEnvironment {
  HostHooks hooks;
  DataFolder* folder = nullptr;  // the desktop data folder
  account::BackendOptions backend;
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // Starts the analytics client; its sink, or none.
  std::function<std::unique_ptr<AnalyticsSink>(analytics::AnalyticsConfig)> start_analytics;
  // The user's default interface language id (a Windows LANGID).
  std::function<std::uint16_t()> default_ui_language;
  // The interface languages the preferences' default comes from.
  std::function<Language()> preferred_language;
  // Starts the process's journal writer on the data folder's "logs" (later calls do nothing).
  // The writer lives as long as the process and keeps its current file open.
  std::function<void(DataFolder&)> start_journal;
};

// True only for a variable whose value is exactly "1".
bool env_switch(const std::optional<std::string>& value);

// The configuration handed to the analytics client.
analytics::AnalyticsConfig host_analytics_config(const std::filesystem::path& data_dir, bool qa,
                                                 bool capture_enabled);

// "en" for a language id whose primary language is English, "ru" for Russian, none otherwise.
std::optional<std::string_view> system_language_word(std::uint16_t language_id);

// The release label of a country-ranges text: what follows "# release: " on the first line that
// begins so, without surrounding white space; empty when there is none.
std::string country_ranges_release(std::string_view text);

// Builds a new host, or fails with the word of the step that failed.
common::Result<std::shared_ptr<Host>> load_host_state(const HostEnvironment& environment,
                                                      const asio::any_io_executor& executor);

// The cell that holds one host. Overlapping first callers may each build one; the first stored
// wins, the others are released, and only the winner starts the maintenance task.
class HostCell {
 public:
  explicit HostCell(HostEnvironment environment);
  // A cell that already holds `host` (made by make_host); it starts no maintenance task and no
  // journal writer (the host's journal hook receives the records).
  explicit HostCell(std::shared_ptr<Host> host);
  HostCell(const HostCell&) = delete;
  HostCell& operator=(const HostCell&) = delete;

  asio::awaitable<common::Result<std::shared_ptr<Host>>> get();
  // The host when it exists; never creates one.
  std::shared_ptr<Host> existing() const;
  // The seams every host of this cell gets (empty ones completed).
  const HostHooks& hooks() const { return environment_.hooks; }
  DataFolder& folder() const { return *environment_.folder; }
  // Starts the host's journal writer once.
  void start_journal();
  // Maintenance tasks started so far (one at most).
  std::uint64_t maintenance_tasks() const { return maintenance_tasks_.load(); }
  // Hosts built by load_host_state, the released ones included.
  std::uint64_t builds() const { return builds_.load(); }

 private:
  HostEnvironment environment_;
  mutable std::mutex mutex_;
  std::shared_ptr<Host> host_;
  std::atomic<std::uint64_t> maintenance_tasks_{0};
  std::atomic<std::uint64_t> builds_{0};
  std::once_flag journal_once_;
  bool own_journal_ = true;
};

// Sets what the process's host is made from; call before the first request.
void configure_process_host(HostEnvironment environment);
HostCell& process_host_cell();

// The process's host, created on first use inside the async runtime.
asio::awaitable<common::Result<std::shared_ptr<Host>>> shared_host();

}  // namespace ovrim::host
