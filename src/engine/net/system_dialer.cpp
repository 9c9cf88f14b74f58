/*
 * Opens sockets for direct outbound traffic, as connected dials or unconnected datagram listens.
 * An attached interceptor answers first; otherwise the destination becomes a list of addresses,
 * and each is dialed in turn until one connects. A dial opens the socket, runs the control steps,
 * then the waiting steps, binds, asks the machine check and connects. Failures travel back as
 * error values, and a socket that was not handed to a connection object closes when it goes out of
 * scope.
 */
#include "engine/net/system_dialer.hpp"

#include "engine/core/async.hpp"
#include "engine/core/deadline.hpp"
#include "engine/net/socket_connection.hpp"

namespace ovrim::engine {

ControlStep interface_control(std::string interface_name) {
  // The step owns its copy of the name, because it may be copied along with the settings and run
  // long after this call returned.
  return [name = std::move(interface_name)](const SocketInfo& s) -> Status {
    auto st = bind_socket_to_interface(s.handle, s.family, name);
    if (st) return st;
    return tag_stage(st.error(),
                     s.family == IpFamily::kV4 ? kStageBindInterface4 : kStageBindInterface6);
  };
}

SystemDialer::SystemDialer(asio::io_context& io, const DirectOutboundOptions& options,
                           std::shared_ptr<DomainResolver> resolver)
    : io_(io), options_(options), resolver_(std::move(resolver)) {}

// Interface pinning happens through the control step alone: the open functions never read
// bind_interface, so changing that field in a copy does not move the pin. The pin is the first
// step, and steps a caller appends run on a socket that is already pinned.
DialSettings SystemDialer::settings(IpFamily family) const {
  DialSettings s;
  s.bind_interface = options_.bind_interface;
  s.local_address =
      family == IpFamily::kV4 ? options_.inet4_bind_address : options_.inet6_bind_address;
  if (!s.bind_interface.empty()) s.control.push_back(interface_control(s.bind_interface));
  return s;
}

void SystemDialer::set_interceptor(std::shared_ptr<DialInterceptor> interceptor) {
  interceptor_ = std::move(interceptor);
}

namespace {

template <class Socket>
Status run_control(Socket& socket, const DialSettings& settings, Network network, IpFamily family) {
  const SocketInfo info{static_cast<NativeSocket>(socket.native_handle()), network, family};
  for (const auto& step : settings.control) {
    if (auto st = step(info); !st) return st;
  }
  return {};
}

template <class Socket>
asio::awaitable<Status> run_waiting_control(Socket& socket, const DialSettings& settings,
                                            Network network, IpFamily family) {
  // The info holds the raw handle, so a step may use it only while the dial still owns the open
  // socket.
  const SocketInfo info{static_cast<NativeSocket>(socket.native_handle()), network, family};
  for (const auto& step : settings.waiting_control) {
    auto st = co_await step(info);
    if (!st) co_return st;
  }
  co_return Status();
}

template <class Socket>
Status bind_local(Socket& socket, const DialSettings& settings, IpFamily family) {
  // With neither address nor port requested, the socket is left unbound and the system picks both
  // at connect.
  if (!settings.local_address && settings.local_port == 0) return {};
  std::error_code ec;
  // A socket that a control step bound already (a port held for the socket where the system has
  // no reservations) keeps that binding.
  if (settings.local_port == 0 && socket.local_endpoint(ec).port() != 0 && !ec) return {};
  const auto local = settings.local_address
                         ? to_asio_address(*settings.local_address)
                         : (family == IpFamily::kV4 ? asio::ip::address(asio::ip::address_v4())
                                                    : asio::ip::address(asio::ip::address_v6()));
  ec.clear();
  socket.bind({local, settings.local_port}, ec);
  if (ec) return Error::from(ec, "bind");
  return {};
}

template <class Socket>
Status prepare_socket(Socket& socket, const DialSettings& settings, Network network,
                      IpFamily family) {
  if (auto st = run_control(socket, settings, network, family); !st) return st;
  return bind_local(socket, settings, family);
}

template <class Socket, class Protocol>
Status open_socket(Socket& socket, Protocol protocol) {
  std::error_code ec;
  socket.open(protocol, ec);
  if (ec) return Error::from(ec, "socket");
  return {};
}

// The steps of a connected dial, then the bind.
template <class Socket>
asio::awaitable<Status> prepare_dial(Socket& socket, const DialSettings& settings, Network network,
                                     IpFamily family) {
  // Waiting steps start only once every immediate step has succeeded, and the bind comes last so
  // that a step can still bind the socket itself.
  if (auto st = run_control(socket, settings, network, family); !st) co_return st;
  auto waited = co_await run_waiting_control(socket, settings, network, family);
  if (!waited) co_return waited;
  co_return bind_local(socket, settings, family);
}

// One check serves all dialers in the process. The function-local static is built on first use, so
// installing a check does not depend on the order in which globals are initialized. Access to the
// stored function takes no lock.
ConnectCheck& machine_connect_check() {
  static ConnectCheck check;
  return check;
}

template <class Socket>
Status check_connect(Socket& socket, Network network, IpFamily family, const SocketAddress& peer) {
  const auto& check = machine_connect_check();
  if (!check) return {};
  return check(SocketInfo{socket.native_handle(), network, family}, peer);
}

// Connects within the timeout; the socket is cancelled when the time is up.
template <class Socket, class Endpoint>
asio::awaitable<std::error_code> connect_within(Socket& socket, const Endpoint& peer,
                                                std::chrono::milliseconds timeout) {
  // The callback refers to the caller's socket, which must therefore outlive this coroutine.
  Deadline deadline(socket.get_executor(), timeout, [&socket] {
    std::error_code ignored;
    socket.cancel(ignored);
  });
  auto [ec] = co_await socket.async_connect(peer, kAsTuple);
  deadline.finish();
  // Expiry is tested before ec because a cancelled connect completes with an abort error, which
  // would hide the real reason. A connect that completes just as the time runs out is reported as
  // timed out too.
  if (deadline.expired()) co_return std::make_error_code(std::errc::timed_out);
  co_return ec;
}

}  // namespace

void set_machine_connect_check(ConnectCheck check) { machine_connect_check() = std::move(check); }

// Settings and peer are held by reference across suspensions, so the caller must keep both alive
// until the dial finishes. The timeout covers the connect alone, not the time spent in waiting
// steps.
asio::awaitable<Outcome<ConnectionPtr>> SystemDialer::dial_with(const DialSettings& settings,
                                                                Network network,
                                                                const SocketAddress& peer) {
  const IpFamily family = peer.ip.family;
  const auto address = to_asio_address(peer.ip);
  if (network == Network::kTcp) {
    asio::ip::tcp::socket socket(io_);
    const auto protocol = family == IpFamily::kV4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    if (auto st = open_socket(socket, protocol); !st) co_return std::move(st).error();
    auto prepared = co_await prepare_dial(socket, settings, network, family);
    if (!prepared) co_return std::move(prepared).error();
    if (auto st = check_connect(socket, network, family, peer); !st)
      co_return std::move(st).error();
    const auto ec = co_await connect_within(socket, asio::ip::tcp::endpoint(address, peer.port),
                                            settings.connect_timeout);
    if (ec) co_return Error::from(ec, "connect");
    co_return ConnectionPtr(new TcpConnection(std::move(socket)));
  }
  asio::ip::udp::socket socket(io_);
  const auto protocol = family == IpFamily::kV4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  if (auto st = open_socket(socket, protocol); !st) co_return std::move(st).error();
  auto prepared = co_await prepare_dial(socket, settings, network, family);
  if (!prepared) co_return std::move(prepared).error();
  if (auto st = check_connect(socket, network, family, peer); !st) co_return std::move(st).error();
  // Connecting a datagram socket only fixes its peer and exchanges no packets, so success here
  // does not show that the peer is reachable.
  const auto ec = co_await connect_within(socket, asio::ip::udp::endpoint(address, peer.port),
                                          settings.connect_timeout);
  if (ec) co_return Error::from(ec, "connect");
  co_return ConnectionPtr(new DatagramConnection(std::move(socket)));
}

Outcome<PacketConnectionPtr> SystemDialer::listen_with(const DialSettings& settings,
                                                       IpFamily family) {
  asio::ip::udp::socket socket(io_);
  const auto protocol = family == IpFamily::kV4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  if (auto st = open_socket(socket, protocol); !st) return std::move(st).error();
  // bind_local skips the bind when neither address nor port is set, so the wildcard address is
  // filled in on a copy to force one. This open is synchronous and does not run the waiting steps.
  DialSettings bound = settings;
  if (!bound.local_address && bound.local_port == 0) {
    // An unconnected socket is bound before it is used, so it has its port from the start.
    bound.local_address =
        family == IpFamily::kV4 ? *common::parse_ip("0.0.0.0") : *common::parse_ip("::");
  }
  if (auto st = prepare_socket(socket, bound, Network::kUdp, family); !st) {
    return std::move(st).error();
  }
  return PacketConnectionPtr(new UdpPacketConnection(std::move(socket)));
}

asio::awaitable<Outcome<std::vector<IpAddress>>> SystemDialer::addresses_of(
    const Destination& destination) {
  if (destination.ip) co_return std::vector<IpAddress>{unmap_address(*destination.ip)};
  if (!resolver_) co_return Error::message("no resolver for host names");
  co_return co_await resolver_->resolve(destination.fqdn);
}

asio::awaitable<Outcome<ConnectionPtr>> SystemDialer::dial(Network network,
                                                           const Destination& destination) {
  // The interceptor receives this dialer so it can open sockets through dial_with, which does not
  // ask it again; calling dial from there would recurse.
  if (interceptor_) co_return co_await interceptor_->dial(*this, network, destination);
  auto addresses = co_await addresses_of(destination);
  if (!addresses) co_return std::move(addresses).error();
  std::optional<Error> last;
  for (const auto& a : *addresses) {
    // Each address gets settings for its own family and a fresh timeout: with the default of 5000
    // ms, three silent addresses can take 15 seconds. Both temporaries live until the co_await
    // completes, as dial_with requires.
    auto conn = co_await dial_with(settings(a.family), network, {a, destination.port});
    if (conn) co_return conn;
    last = std::move(conn).error();
  }
  // Only the error of the last address is returned. An empty list never sets it and falls through
  // to the message below.
  if (last) co_return *last;
  co_return Error::message("host name has no address");
}

asio::awaitable<Outcome<PacketConnectionPtr>> SystemDialer::listen_packet(
    const Destination& destination) {
  if (interceptor_) co_return co_await interceptor_->listen_packet(*this, destination);
  // The destination only selects the socket family here; nothing is resolved or connected, and a
  // host name gets a v4 socket.
  IpFamily family = IpFamily::kV4;
  if (destination.ip) family = unmap_address(*destination.ip).family;
  co_return listen_with(listen_settings(family), family);
}

}  // namespace ovrim::engine
