#pragma once
// The app's agent endpoint: the per-user pipe "\\.\pipe\OvrimVPN.agent.v1.<SID>" through which
// the command-line client drives the running app. One request frame and one reply frame per
// connection; at most 16 connections are served at once, each within 3 s for reading its request
// and 3 s for writing its reply, so clients that connect and stay silent cannot keep the owner
// out for longer than that. The endpoint restarts after failures with a doubling delay of 1 s up
// to 30 s, and stops for good when the name is held elsewhere or the user's identity cannot be
// read.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "pipe/client_timing.hpp"
#include "platform/pipe_client.hpp"
#include "platform/user_pipe_server.hpp"
#include "tray/agent_execution.hpp"
#include "tray/agent_operations.hpp"

namespace ovrim::tray {

inline constexpr std::size_t kAgentConnectionSlots = 16;
inline constexpr std::chrono::seconds kAgentFrameDeadline{3};
inline constexpr std::chrono::seconds kFirstRestartDelay{1};
inline constexpr std::chrono::seconds kMaxRestartDelay{30};
// Transient connect failures in a row that pass silently; later ones pause 50 ms doubling to 800.
inline constexpr std::uint32_t kSilentTransientFailures = 2;
inline constexpr std::chrono::milliseconds kTransientPause{50};
inline constexpr std::uint32_t kMaxTransientDoublings = 4;

inline constexpr std::string_view kUnavailableLine = "Ovrim VPN agent endpoint unavailable: ";
inline constexpr std::string_view kStoppedLine = "Ovrim VPN agent endpoint stopped: ";
inline constexpr std::string_view kTransientLine =
    "agent transport transient accept error (attempt ";

// The restart delay that follows `delay`: doubled, at most 30 s.
std::chrono::seconds next_restart_delay(std::chrono::seconds delay);
// The pause after the transient failure number `count` in a row (0 for the silent ones).
std::chrono::milliseconds transient_pause(std::uint32_t count);

// Where the endpoint gets the user's identity and its pipe instances.
class AgentPipes {
 public:
  virtual ~AgentPipes() = default;
  // The user's SID text; a failure ends the endpoint for good.
  virtual common::Result<std::string> user_sid() = 0;
  virtual platform::UserPipeInstance create(const asio::any_io_executor& executor,
                                            std::string_view sid, bool first) = 0;
  virtual bool is_transient(platform::PipeWaitOutcome outcome) = 0;
};

// The system's pipes of the running user.
std::shared_ptr<AgentPipes> platform_agent_pipes();

struct AgentEndpointDeps {
  std::shared_ptr<AgentPipes> pipes;
  AgentHost host;
  pipe::ClientTiming* timing = nullptr;            // outlives the endpoint
  const std::atomic<bool>* app_exiting = nullptr;  // outlives the endpoint
  // Writes one line (its line feed included) to standard error.
  std::function<void(std::string_view)> write_error;
  // Handed the controller once it exists (tests look at its registry).
  std::function<void(std::shared_ptr<AgentController>)> on_controller;
};

// The endpoint task; it ends when the program is on its way out or a start failure is final.
asio::awaitable<void> run_agent_endpoint(AgentEndpointDeps deps);

// One bounded permit of the connection slots; it gives itself back when it is destroyed.
class ConnectionSlots;
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

 private:
  std::shared_ptr<ConnectionSlots> owner_;
};

// Serves one connected client to its end: the request read within 3 s, the reply written within
// 3 s; then the slot is given back and the stream closed.
asio::awaitable<void> serve_agent_connection(platform::PipeStream stream,
                                             std::shared_ptr<AgentController> controller,
                                             ConnectionSlot slot, pipe::ClientTiming& timing);

}  // namespace ovrim::tray
