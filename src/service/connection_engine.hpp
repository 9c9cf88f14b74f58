#pragma once
// The connection engine as the service's commands, tasks and status poll see it: it makes the
// attempts that bring a tunnel up, stops what is running, and answers questions about the running
// session. The engine-session lock is held around every call on the engine or on a session.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/wipe.hpp"
#include "pipe/records.hpp"
#include "service/service_state.hpp"
#include "service/start_data.hpp"
#include "service/timers.hpp"

namespace ovrim::platform::http {
class HttpClient;
}

namespace ovrim::service {

// How the session's split guard wants the tunnel probed.
enum class SplitGuardMode : std::uint8_t {
  kNone,            // the session has no split guard
  kProbeEveryPoll,  // every poll that gets the session probes
  kProbeOnInterval  // the guard follows the probe interval
};

// What the status poll carries from one poll to the next; it belongs to the session and ends with
// it. Read and written only by the poll while it holds the engine-session lock.
struct SessionPollFields {
  common::Clock::MonotonicTime last_probe{};
  std::uint8_t probe_failures = 0;  // saturates at 255
  bool ipv6_in_use = false;
  common::Clock::MonotonicTime last_ipv6_probe{};
  std::uint8_t ipv6_failures = 0;  // saturates at 255
  bool ipv6_degraded = false;
};

// A copy of what reaches the routing core's controller on 127.0.0.1. The secret is a copy that
// wipes itself; the client and the totals flag are shared with the session.
struct ControllerAccess {
  std::shared_ptr<const platform::http::HttpClient> client;
  common::SecretString secret;
  std::uint16_t port = 0;
  // Set once "/traffic/totals" answered 404: from then on this session's totals come from
  // "/connections".
  std::shared_ptr<std::atomic<bool>> totals_missing;
};

// The address and name the session keeps for its uplink.
struct UplinkIdentity {
  std::string address;
  std::string name;
};

// A running connection of the routing core.
class EngineSession {
 public:
  virtual ~EngineSession() = default;
  // The WireGuard back-end the session runs on; none for a session without one.
  virtual std::optional<std::string> backend_name() const = 0;
  // "vless" for a session made by the VLESS attempt, else "wireguard".
  virtual std::string transport_label() const = 0;

  // The routing core's controller.
  virtual ControllerAccess controller_access() const = 0;
  // Writes the rule files of `policy` for the running routing core; a code word on failure
  // ("busy", "invalidConfiguration", "permissionDenied", "storageUnavailable"). Blocking.
  virtual common::Status write_rule_files(const pipe::RoutingPolicy& policy) = 0;
  // Removes this session's own session-protection filters in one filtering transaction, forgets
  // its split-guard grants and closes its filtering handles; "cleanupFailed" on failure.
  // Blocking.
  virtual common::Status disarm_session_protection() = 0;

  // True while the routing core runs; false once it has exited or cannot be asked (after
  // journaling "routingExited").
  virtual bool check_core_exit() = 0;
  // Whether the session runs on the WireGuard NT adapter.
  virtual bool is_wireguard_nt() const = 0;
  // WireGuard NT sessions: the uplink, adapter, outer route and strong-host checks.
  virtual std::optional<std::string> verify_nt_routes() = 0;
  // WireGuard NT sessions: whether the handshake is fresh, or a code word.
  virtual common::Result<bool> nt_adapter_state() = 0;
  // Whether a physical uplink of the session's address family exists.
  virtual bool uplink_available() = 0;
  // One DNS query through the tunnel; a code word on failure.
  virtual asio::awaitable<std::optional<std::string>> run_dns_probe() = 0;
  // One IPv6 probe through the tunnel; a code word on failure.
  virtual asio::awaitable<std::optional<std::string>> probe_ipv6() = 0;
  virtual SplitGuardMode split_guard_mode() const = 0;
  // Reopens the split guard's grant window (now + 8 s), revoking the grants of a lapsed window.
  virtual void prune_guard_leases() = 0;
  virtual UplinkIdentity uplink_identity() const = 0;

  SessionPollFields poll;
};

// What the attempts watch to give up: the generation moving away from `generation` ("cancelled",
// woken through the state's change notification) or `deadline` of `timers` passing
// ("connectionTimedOut").
struct CancellationWatch {
  std::shared_ptr<ServiceState> state;
  std::uint64_t generation = 0;
  Timers* timers = &runtime_timers();
  Timers::Time deadline{};

  // "cancelled" when the generation has moved on, else "connectionTimedOut" once the deadline has
  // been reached, else nothing.
  std::optional<std::string> check() const;
};

// Waits until the watch gives up and gives its word: "cancelled" as soon as the generation moves
// on, "connectionTimedOut" once the deadline has passed.
asio::awaitable<std::string> wait_given_up(CancellationWatch watch);

// The two paths the attempts work with: the "routing" folder of the service data folder and the
// routing core's program in the installation folder.
struct EnginePaths {
  std::filesystem::path routing_folder;
  std::filesystem::path core_program;
};

// The start data together with what the task read when it got the engine-session lock.
struct AttemptInput {
  const StartData& start;
  bool protection_armed = false;
};

class ConnectionEngine {
 public:
  virtual ~ConnectionEngine() = default;

  // Stops the session in the state's slot (if any) and what an earlier failed clean-up left,
  // and empties the slot. Gives a code word ("cleanupFailed") or nothing.
  virtual asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState& state) = 0;

  // Makes the attempts; gives a running session or a code word. While the generation is still
  // the watch's, it may set the status's connectingStage to "fallback" under the state lock.
  virtual asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> run_engine_attempts(
      AttemptInput input, EnginePaths paths, CancellationWatch watch) = 0;

  // Records an uplink on which IPv6 through the tunnel degraded; consulted at the next start.
  virtual void remember_degraded_path(std::string_view address, std::string_view name) = 0;
};

}  // namespace ovrim::service
