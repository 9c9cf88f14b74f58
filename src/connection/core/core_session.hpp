#pragma once
// Starting, watching and stopping the routing core: one start turns one connection attempt into
// one running, ready routing-core process and its session, or gives exactly one code word and
// leaves nothing behind; only stop_routing_core ends a session.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "common/wipe.hpp"
#include "connection/config/attempt_config.hpp"
#include "connection/core/attempt_token.hpp"
#include "connection/journal/service_event.hpp"
#include "connection/protection/session_protection.hpp"
#include "connection/rules/running_core.hpp"
#include "connection/uplinks/uplink.hpp"
#include "pipe/records.hpp"

namespace ovrim::connection {

struct SplitGuard;

// Waits of a start and a stop. The defaults are the product's; tests shorten them.
inline constexpr std::chrono::milliseconds kReadinessLimit{60'000};
inline constexpr std::chrono::milliseconds kCoreExitWait{10'000};
inline constexpr std::chrono::milliseconds kCoreForcedExitWait{5'000};
inline constexpr unsigned kInterfaceGoneChecks = 80;
inline constexpr std::chrono::milliseconds kInterfaceGoneInterval{100};

struct CoreTimings {
  std::chrono::milliseconds readiness = kReadinessLimit;
  std::chrono::milliseconds exit_wait = kCoreExitWait;
  std::chrono::milliseconds forced_exit_wait = kCoreForcedExitWait;
  unsigned interface_checks = kInterfaceGoneChecks;
  std::chrono::milliseconds interface_interval = kInterfaceGoneInterval;
};

// Where a start runs and what it reaches of the machine. Every seam has the machine's own
// facility as its default.
struct CoreRuntime {
  asio::any_io_executor runtime;   // the service's asynchronous runtime
  asio::any_io_executor blocking;  // the blocking pool: filtering work, process creation, waits
  const common::Clock* clock = &common::SystemClock::instance();
  CoreTimings timings;
  // Takes finished journal records; when empty, they go to the process's service journal.
  std::function<void(journal::ServiceEvent)> submit;
  // Opens the dynamic filtering sessions of a protected start.
  OpenDynamicSession open_session;
  // Whether the uplink still leads to the server (the system's route tables when empty).
  std::function<bool(const Uplink&, const common::IpAddress&)> uplink_available;
  // True when no interface with the alias is up; none when the table cannot be read.
  std::function<std::optional<bool>(std::string_view)> interface_gone;
  std::function<void()> flush_dns;
};

struct CoreStartRequest {
  pipe::RoutingPolicy routing_policy;
  Uplink uplink;
  std::filesystem::path routing_folder;  // "routing" in the service data folder; the core's cwd
  std::filesystem::path core_program;    // the installation folder joined with the program name
  AttemptConfig attempt;
  bool protection_active = false;  // then per-start filters and a split guard
  bool ipv6 = false;
  AttemptToken token;
  // The back-end attempt the start's records name. A coroutine cannot keep the per-thread scope
  // across its suspensions, so the caller passes it; none: the one in scope as the start begins.
  std::optional<journal::BackendContext> backend;
};

struct CoreChild;

// The running routing core. Owned by the back-end start and later the attempt loop; only
// stop_routing_core ends it. Dropping a session that was not stopped kills the process (its job
// closes) and shuts its split guard.
class CoreSession {
 public:
  CoreSession();
  ~CoreSession();
  CoreSession(const CoreSession&) = delete;
  CoreSession& operator=(const CoreSession&) = delete;

  std::uint32_t process_id() const { return process_id_; }
  const std::string& interface_name() const { return interface_name_; }
  std::uint16_t controller_port() const { return controller_port_; }
  const common::SecretString& controller_secret() const { return controller_secret_; }
  const std::filesystem::path& routing_folder() const { return routing_folder_; }
  const Uplink& uplink() const { return uplink_; }
  const common::IpAddress& server_address() const { return server_address_; }
  bool ipv6() const { return ipv6_; }
  common::Clock::MonotonicTime started_at() const { return started_at_; }
  common::Clock::MonotonicTime last_check() const { return last_check_; }
  void set_last_check(common::Clock::MonotonicTime at) { last_check_ = at; }
  const common::Uuid& operation_id() const { return operation_id_; }
  const std::optional<journal::BackendContext>& backend() const { return backend_; }
  bool has_split_guard() const { return split_guard_ != nullptr; }
  // The start's split guard (disarm, lease renewal), or null.
  SplitGuard* split_guard() { return split_guard_.get(); }
  // The record the rule-file update and the status poll reach the core through (exit query,
  // routing folder, controller secret and port; the controller client is the caller's to set).
  RunningCore& running_core() { return running_; }

 private:
  friend struct CoreSessionAccess;

  std::unique_ptr<CoreChild> child_;
  std::unique_ptr<SplitGuard> split_guard_;
  std::uint32_t process_id_ = 0;
  std::string interface_name_;
  std::uint16_t controller_port_ = 0;
  common::SecretString controller_secret_;
  std::filesystem::path routing_folder_;
  Uplink uplink_;
  common::IpAddress server_address_;
  bool ipv6_ = false;
  common::Clock::MonotonicTime started_at_{};
  common::Clock::MonotonicTime last_check_{};
  common::Uuid operation_id_{};
  std::optional<journal::BackendContext> backend_;
  RunningCore running_;
  bool stopped_ = false;
};

// Runs inside the caller's task on `runtime.runtime`. The operation identifier is the trace in
// scope (else a new one) and the back-end tag the back-end attempt in scope, both read when the
// start begins.
asio::awaitable<common::Result<std::unique_ptr<CoreSession>>> start_routing_core(
    const CoreRuntime& runtime, CoreStartRequest request);

// Shuts the split guard, closes the core's standard input, waits for it to exit (terminating it
// after the grace period), waits until its interface has gone and flushes the DNS cache. Nothing,
// or "cleanupFailed". Runs once per session; the caller drops the session afterwards.
asio::awaitable<common::Status> stop_routing_core(const CoreRuntime& runtime, CoreSession& session);

}  // namespace ovrim::connection
