#pragma once
// The connection engine as the service's connection tasks see it: it makes the attempts that
// bring a tunnel up and stops what is running. The tasks hold the engine-session lock around
// every call.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "service/service_state.hpp"
#include "service/start_data.hpp"

namespace ovrim::service {

// A running connection of the routing core.
class EngineSession {
 public:
  virtual ~EngineSession() = default;
  // The WireGuard back-end the session runs on; none for a session without one.
  virtual std::optional<std::string> backend_name() const = 0;
  // "vless" for a session made by the VLESS attempt, else "wireguard".
  virtual std::string transport_label() const = 0;
};

// What the attempts watch to give up: the generation moving away from `generation` ("cancelled",
// woken through the state's change notification) or `deadline` passing ("connectionTimedOut").
struct CancellationWatch {
  std::shared_ptr<ServiceState> state;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point deadline;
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
      AttemptInput input, CancellationWatch watch) = 0;
};

}  // namespace ovrim::service
