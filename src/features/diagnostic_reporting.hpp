#pragma once
// The background task that sends the backend small automatic diagnostic reports while a user is
// signed in: one when a new failure shows, one when it clears, otherwise one a day. Reports wait
// in the queue of the state file and are delivered one per cycle with a growing back-off; a day
// budget, a short queue and a one-day expiry keep a failing machine from flooding the backend.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "features/host_request.hpp"
#include "features/report_state.hpp"
#include "pipe/client_timing.hpp"
#include "tray/render_state.hpp"

namespace ovrim::features {

inline constexpr std::uint32_t kReportsPerDay = 12;
inline constexpr std::size_t kMaxQueuedReports = 8;
inline constexpr std::uint64_t kReportLifetimeSeconds = 86400;
inline constexpr std::uint64_t kDailyReportSeconds = 86400;
inline constexpr std::uint64_t kSecondsPerDay = 86400;
inline constexpr std::uint64_t kFirstBackoffSeconds = 60;
inline constexpr std::uint64_t kMaxBackoffSeconds = 3600;
inline constexpr std::chrono::seconds kReportStartDelay{15};
inline constexpr std::chrono::seconds kReportCycle{60};
inline constexpr std::chrono::seconds kDiagnosticsFetchLimit{10};
inline constexpr std::chrono::seconds kDeliveryLimit{30};

// The account facts of the last state the shell rendered.
using AccountContext = tray::AccountContext;

struct ReportingDeps {
  std::filesystem::path state_file;
  const common::Clock* clock = &common::SystemClock::instance();  // Unix time
  pipe::ClientTiming* timing = nullptr;  // the start delay, the cycle sleep and request limits
  // Nothing until a state with a text phase was rendered.
  std::function<std::optional<AccountContext>()> account_context;
  HostRequest host_request;
  std::function<std::optional<std::string>()> os_version;
  std::function<std::string()> new_report_id;
  // Where the state file is read and written.
  asio::any_io_executor blocking;
};

// "<roaming application data>/com.ovrimvpn.desktop/diagnostic-reports.json"; the folder's error
// when the system cannot name it or its path is not valid Unicode.
common::Result<std::filesystem::path> report_state_path();

class DiagnosticReporter {
 public:
  DiagnosticReporter(ReportingDeps deps, ReportState state);

  // One cycle: the pre-check, the diagnostics fetch, queueing, the save and one delivery.
  asio::awaitable<void> run_cycle();

  const ReportState& state() const { return state_; }
  std::uint64_t next_attempt() const { return next_attempt_; }
  std::uint64_t backoff() const { return backoff_; }
  bool dirty() const { return dirty_; }

 private:
  std::uint64_t now_seconds() const;
  bool wants_fetch(const std::optional<AccountContext>& context, std::uint64_t now) const;
  void drop_expired(std::uint64_t now);
  void process_view(const common::json::Value& view, std::uint64_t now);
  void queue_report(const common::json::Value& view, const common::json::Value& state,
                    std::uint64_t now);
  asio::awaitable<bool> save();
  asio::awaitable<void> deliver(std::uint64_t now);
  asio::awaitable<std::optional<common::Result<common::json::Value>>> ask(
      common::json::Value request, std::chrono::seconds limit);

  ReportingDeps deps_;
  ReportState state_;
  std::uint64_t next_attempt_ = 0;
  std::uint64_t backoff_ = kFirstBackoffSeconds;
  std::optional<std::string> last_user_;
  bool dirty_ = false;
};

// The program's reporting: the state file in the roaming folder, the system clock and timers, the
// running system's version and random report identifiers. Nothing when the roaming folder cannot
// be named: then no report is ever sent in this process.
std::optional<ReportingDeps> program_reporting(
    HostRequest host_request, asio::any_io_executor blocking,
    std::function<std::optional<AccountContext>()> account_context);

// The task body: loads the state, waits 15 s, then runs a cycle every 60 s for as long as the
// process lives.
asio::awaitable<void> run_diagnostic_reporting(ReportingDeps deps);

}  // namespace ovrim::features
