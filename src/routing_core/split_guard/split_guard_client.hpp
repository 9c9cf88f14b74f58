#pragma once
// The split-guard client: while session protection is armed, every socket of the two direct
// outbounds that carry traffic around the tunnel ("physical" and "site-physical-v4") asks the
// service's split-guard endpoint for a grant before it is used, and keeps the asking connection
// open as the grant's lease for as long as the socket lives. A grant that is refused or cannot be
// had fails the open; there is no unguarded fallback.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/core/context.hpp"
#include "engine/net/system_dialer.hpp"
#include "routing_core/split_guard/guard_settings.hpp"

namespace ovrim::routing_core {

// How long the endpoint may take to accept, and then to take the request and answer.
inline constexpr std::chrono::milliseconds kGuardConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kGuardExchangeTimeout{2000};

// How the client waits out its time limits (tests move time by hand).
class GuardTimers {
 public:
  virtual ~GuardTimers() = default;
  // Calls `expire` on the executor once `d` has passed, unless the returned watch was dropped
  // before.
  virtual std::shared_ptr<void> after(const asio::any_io_executor& executor,
                                      std::chrono::milliseconds d,
                                      std::function<void()> expire) = 0;
};

// Timers of the monotonic clock.
std::shared_ptr<GuardTimers> steady_guard_timers();

// One guard, attached to a system dialer as its interceptor.
class SplitGuardClient final : public engine::DialInterceptor {
 public:
  SplitGuardClient(asio::io_context& io, SplitGuardSettings settings,
                   std::shared_ptr<GuardTimers> timers = steady_guard_timers());

  const SplitGuardSettings& settings() const { return settings_; }

  // `acquire`: asks for a grant of (protocol, local port, peer); the lease connection when the
  // answer is 0x01. A peer that is not IPv4 or a zero port is refused without asking; an
  // endpoint that cannot be reached within kGuardConnectTimeout gives the connection error
  // itself; any other failure "session protection unavailable".
  asio::awaitable<engine::Outcome<asio::ip::tcp::socket>> acquire(std::uint8_t protocol,
                                                                  std::uint16_t local_port,
                                                                  engine::SocketAddress peer);

  // `dialProtected`: a socket of the dialer's IPv4 settings bound to the source, its port held,
  // granted, then bound and connected.
  asio::awaitable<engine::Outcome<engine::ConnectionPtr>> dial(
      engine::SystemDialer& dialer, engine::Network network,
      const engine::Destination& destination) override;
  // `listenProtected`: an exclusive datagram socket bound to the source, then granted.
  asio::awaitable<engine::Outcome<engine::PacketConnectionPtr>> listen_packet(
      engine::SystemDialer& dialer, const engine::Destination& destination) override;

 private:
  asio::awaitable<engine::Status> hold_and_ask(
      engine::SocketInfo socket, engine::SocketAddress peer,
      std::shared_ptr<std::optional<asio::ip::tcp::socket>> lease);

  asio::io_context& io_;
  SplitGuardSettings settings_;
  std::shared_ptr<GuardTimers> timers_;
};

// Reads an environment variable; nothing when it is not set (the same reader type as the
// handshake clock's).
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> environment_variable(std::string_view name);

// `ConfigureSplitGuard`: reads OVRIM_SPLIT_GUARD; attaches a new guard to the dialer when it is
// set, does nothing when it is absent, and fails with "session protection unavailable" when it is
// malformed (an empty value included).
engine::Status configure_split_guard(engine::SystemDialer& dialer,
                                     const EnvironmentReader& environment = environment_variable,
                                     std::shared_ptr<GuardTimers> timers = steady_guard_timers());

// Registers the hook that guards the dialers of the direct outbounds tagged exactly "physical"
// and "site-physical-v4" as the engine creates them; the variable is read for each of them.
void install_split_guard(engine::Context& ctx, EnvironmentReader environment = environment_variable,
                         std::shared_ptr<GuardTimers> timers = steady_guard_timers());

}  // namespace ovrim::routing_core
