#pragma once
// The dialer a direct outbound opens its real sockets with.
//
// Both ways of opening a socket - a connected dial (stream or datagram) and an unconnected
// datagram listen - run a chain of per-socket control steps on the new socket after it was created
// and before it is bound and connected. The dialer's own first step pins the socket to the
// configured interface; callers may copy the dialer's settings, append steps and open sockets with
// the copy. An interceptor attached to the dialer (a guard of the host program) is asked first for
// every open and its answer is returned unchanged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "engine/core/error.hpp"
#include "engine/core/metadata.hpp"
#include "engine/core/options.hpp"
#include "engine/net/connection.hpp"
#include "engine/net/interface_binding.hpp"

namespace ovrim::engine {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};

struct SocketInfo {
  NativeSocket handle;
  Network network = Network::kTcp;
  IpFamily family = IpFamily::kV4;
};

// A step run on a new socket before bind and connect; an error stops the open.
using ControlStep = std::function<Status(const SocketInfo& socket)>;
// A step of a connected dial that may wait (for another party's answer) before the socket is bound
// and connected. It runs on the dialing task after every ControlStep.
using WaitingControlStep = std::function<asio::awaitable<Status>(const SocketInfo& socket)>;

struct DialSettings {
  std::string bind_interface;
  std::optional<IpAddress> local_address;
  std::uint16_t local_port = 0;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::vector<ControlStep> control;
  // Connected dials only; the steps run in order after `control`, the first error stops the dial.
  std::vector<WaitingControlStep> waiting_control;
};

// The machine's own check of a connect, where the platform's filtering does not sit in the kernel
// (the Linux stand-in evaluates its filter store here; on Windows the platform enforces and none is
// set). It runs after the socket is bound and before it connects; an error refuses the connect as
// the machine would. Set once, before the engine opens sockets.
using ConnectCheck = std::function<Status(const SocketInfo& socket, const SocketAddress& peer)>;
void set_machine_connect_check(ConnectCheck check);

// Turns host names into addresses for the dialer (the engine's DNS router does this).
class DomainResolver {
 public:
  virtual ~DomainResolver() = default;
  virtual asio::awaitable<Outcome<std::vector<IpAddress>>> resolve(const std::string& fqdn) = 0;
};

class SystemDialer;

class DialInterceptor {
 public:
  virtual ~DialInterceptor() = default;
  virtual asio::awaitable<Outcome<ConnectionPtr>> dial(SystemDialer& dialer, Network network,
                                                       const Destination& destination) = 0;
  virtual asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(
      SystemDialer& dialer, const Destination& destination) = 0;
};

class SystemDialer {
 public:
  SystemDialer(asio::io_context& io, const DirectOutboundOptions& options,
               std::shared_ptr<DomainResolver> resolver);

  // Copies of the settings the dialer itself uses for a family.
  DialSettings settings(IpFamily family) const;
  DialSettings listen_settings(IpFamily family) const { return settings(family); }

  void set_interceptor(std::shared_ptr<DialInterceptor> interceptor);
  bool has_interceptor() const { return interceptor_ != nullptr; }
  asio::io_context& io() { return io_; }

  // The engine's opens: the interceptor first, else the dialer's own way (a host name is resolved
  // and its addresses tried in order).
  asio::awaitable<Outcome<ConnectionPtr>> dial(Network network, const Destination& destination);
  asio::awaitable<Outcome<PacketConnectionPtr>> listen_packet(const Destination& destination);

  // Opens with the given settings, bypassing the interceptor.
  asio::awaitable<Outcome<ConnectionPtr>> dial_with(const DialSettings& settings, Network network,
                                                    const SocketAddress& peer);
  Outcome<PacketConnectionPtr> listen_with(const DialSettings& settings, IpFamily family);

 private:
  asio::awaitable<Outcome<std::vector<IpAddress>>> addresses_of(const Destination& destination);

  asio::io_context& io_;
  DirectOutboundOptions options_;
  std::shared_ptr<DomainResolver> resolver_;
  std::shared_ptr<DialInterceptor> interceptor_;
};

// The control step that pins a socket to `interface_name`; its failure carries the stage tag of
// the socket's family.
ControlStep interface_control(std::string interface_name);

}  // namespace ovrim::engine
