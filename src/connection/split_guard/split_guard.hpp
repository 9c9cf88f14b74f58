#pragma once
// The split guard of one protected routing-core start: a loopback TCP endpoint where the routing
// core asks, per socket of its direct outbounds, for two permit filters covering exactly that
// flow. A grant lasts while the asking connection stays open and only while the grant window is
// open; the window lapses unless the service renews it (prune_guard_leases).

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "connection/split_guard/grant_table.hpp"
#include "connection/split_guard/guard_request.hpp"
#include "platform/filtering.hpp"

namespace ovrim::connection {

// Where the guard's tasks run and get their time.
struct GuardRuntime {
  asio::any_io_executor runtime;   // the service's asynchronous runtime
  asio::any_io_executor blocking;  // the blocking pool, for filter work
  const common::Clock* clock = &common::SystemClock::instance();
  std::chrono::milliseconds request_budget = kGuardRequestBudget;
  std::chrono::milliseconds lapse_tick = kGuardLapseTick;
};

struct GuardServerState;

// The protection record of one start. The routing-core session owns it; shutdown_split_guard
// ends it (the destructor does so when nobody did).
struct SplitGuard {
  SplitGuard() = default;
  SplitGuard(const SplitGuard&) = delete;
  SplitGuard& operator=(const SplitGuard&) = delete;
  ~SplitGuard();

  // The dynamic session of the start's endpoint filters and tunnel permits; disarm takes it out.
  std::mutex endpoint_mutex;
  std::unique_ptr<platform::FilteringEngine> endpoint_session;
  // Handed to the routing core; zeroed by shutdown.
  GuardKey key{};
  std::uint16_t port = 0;  // of the listener on 127.0.0.1
  std::shared_ptr<GrantSessionHolder> holder;
  std::shared_ptr<GrantTable> table;
  std::shared_ptr<GuardServerState> server;
  bool shut_down = false;
};

// Makes the key from the system's random source, opens the listener on 127.0.0.1 (port chosen
// by the system, backlog 128) and starts accept_guard_connections. The two sessions are the
// start's dynamic endpoint and grant sessions; `source_address` (host byte order) is the uplink's
// IPv4 address every guarded socket binds to, 0 when it has none. "protectionUnavailable" when
// the listener cannot be opened (the sessions are closed then).
common::Result<std::unique_ptr<SplitGuard>> open_split_guard(
    const GuardRuntime& runtime, std::unique_ptr<platform::FilteringEngine> endpoint_session,
    std::unique_ptr<platform::FilteringEngine> grant_session, std::uint32_t source_address,
    std::uint64_t uplink_luid);

// Revokes the grants if the window has lapsed, then opens it for kGuardWindow from now.
void prune_guard_leases(SplitGuard& guard);

// The guard's part of disarming: later requests are granted without filters, the grants and
// their session go, and the endpoint session is closed. Blocking (closes engine sessions).
void disarm_split_guard(SplitGuard& guard);

// Ends the guard: stops accepting, empties the table, closes both sessions, zeroes the key.
// Blocking (closes engine sessions). Serving tasks still running find no entry and no session.
void shutdown_split_guard(SplitGuard* guard);

}  // namespace ovrim::connection
