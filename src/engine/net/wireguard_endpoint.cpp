#include "engine/net/wireguard_endpoint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "engine/core/async.hpp"
#include "engine/core/deadline.hpp"
#include "engine/core/handshake_timestamp.hpp"
#include "engine/core/tunnel_observer.hpp"
#include "engine/core/wait_points.hpp"
#include "engine/net/interface_binding.hpp"
#include "engine/net/packet_flows.hpp"
#include "engine/net/socket_connection.hpp"
#include "engine/wireguard/device.hpp"
#include "engine/wireguard/diagnostic_bind.hpp"
#include "engine/wireguard/packet_build.hpp"
#include "engine/wireguard/runner.hpp"
#include "engine/wireguard/udp_bind.hpp"

namespace ovrim::engine {

namespace wg = wireguard;

namespace {

constexpr std::string_view kNotStarted = "WireGuard endpoint is not running";
// Datagrams waiting to be read per socket; more are dropped, as a full socket buffer would.
constexpr std::size_t kSocketQueue = 64;
constexpr std::uint16_t kFirstEphemeralPort = 49152;
// How long a TCP dial through the tunnel may take to connect.
constexpr std::chrono::seconds kTunnelConnectTimeout{10};

using Inbox =
    asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)>;

}  // namespace

// Named, not anonymous: the tunnel, a class with linkage, holds it.
namespace wireguard_endpoint_detail {

// The endpoint's datagram socket, pinned to the uplink after it is opened so the tunnel's own
// packets never follow the tunnel's routes.
class PinnedBind final : public wg::Bind {
 public:
  PinnedBind(std::string interface_name) : interface_(std::move(interface_name)) {}

  Outcome<std::uint16_t> open(std::uint16_t port) override {
    auto r = udp_.open(port);
    if (!r || interface_.empty()) return r;
    const auto handle = udp_.native_handle();
    if (!handle) return r;
    const auto socket = static_cast<NativeSocket>(*handle);
    if (auto st = bind_socket_to_interface(socket, IpFamily::kV4, interface_); !st) {
      udp_.close();
      return st.error().tagged(kStageBindInterface4);
    }
    // A dual-stack socket also pins its IPv6 side where the system has one; an IPv4-only
    // socket refuses that, which changes nothing.
    (void)bind_socket_to_interface(socket, IpFamily::kV6, interface_);
    return r;
  }
  Outcome<std::size_t> receive(std::span<wg::Datagram> batch,
                               std::chrono::milliseconds wait) override {
    return udp_.receive(batch, wait);
  }
  Status send(std::span<const std::span<const std::uint8_t>> messages,
              const wg::Endpoint& to) override {
    return udp_.send(messages, to);
  }
  std::size_t batch_size() const override { return udp_.batch_size(); }
  void close() override { udp_.close(); }

 private:
  std::string interface_;
  wg::UdpBind udp_;
};

}  // namespace wireguard_endpoint_detail

namespace {

Outcome<wg::UapiSet> device_configuration(const WireGuardEndpointOptions& options) {
  wg::UapiSet set;
  auto key = common::base64_decode_secret(options.private_key.view());
  if (!key || key->size() != wg::PrivateKey::size()) {
    return Error::message("WireGuard endpoint private key is not 32 bytes of Base64");
  }
  set.private_key.emplace();
  std::memcpy(set.private_key->data(), key->data(), wg::PrivateKey::size());
  if (options.listen_port != 0) set.listen_port = options.listen_port;
  set.replace_peers = true;
  for (const auto& p : options.peers) {
    wg::UapiPeer peer;
    const auto public_key = common::base64_decode(p.public_key);
    if (!public_key || public_key->size() != peer.public_key.size()) {
      return Error::message("WireGuard peer public key is not 32 bytes of Base64");
    }
    std::copy(public_key->begin(), public_key->end(), peer.public_key.begin());
    const auto address = common::parse_ip(p.address);
    if (!address) return Error::message("WireGuard peer address is not an IP address");
    peer.endpoint = wg::Endpoint{*address, p.port};
    peer.persistent_keepalive = p.persistent_keepalive_interval;
    peer.replace_allowed_ips = true;
    peer.allowed_ips = p.allowed_ips;
    set.peers.push_back(std::move(peer));
  }
  return set;
}

}  // namespace

class TunnelUdpConnection;

// Everything a started endpoint owns. Shared with the sockets dialled through it, so a socket
// that outlives the endpoint's close finds a stopped device rather than a freed one.
struct WireGuardEndpoint::Tunnel final : wg::PacketInterface, PacketTunnel {
  Tunnel(Context& ctx, const WireGuardEndpointOptions& options)
      : flows(ctx.find<PacketFlows>()),
        local(local_addresses(options)),
        pinned(options.bind_interface),
        diagnostic(pinned,
                   [&ctx](std::string_view stage, const Error* error, std::int64_t value) {
                     report_tunnel_diagnostic(ctx, stage, error, value);
                   }),
        device(diagnostic, *this, device_options(ctx, options)),
        runner(device, nullptr) {
    std::random_device seed;
    next_port = static_cast<std::uint16_t>(kFirstEphemeralPort + seed() % 16384);
  }
  ~Tunnel() override { stop(); }

  // The endpoint's own address of each family (the first of its family in "address").
  static std::array<std::optional<common::IpAddress>, 2> local_addresses(
      const WireGuardEndpointOptions& options) {
    std::array<std::optional<common::IpAddress>, 2> out;
    for (const auto& p : options.address) {
      auto& slot = out[p.address.family == IpFamily::kV4 ? 0 : 1];
      if (!slot) slot = p.address;
    }
    return out;
  }
  const std::optional<common::IpAddress>& local_for(IpFamily family) const {
    return local[family == IpFamily::kV4 ? 0 : 1];
  }

  static wg::DeviceOptions device_options(Context& ctx, const WireGuardEndpointOptions& options) {
    wg::DeviceOptions o;
    o.clock = &ctx.clock();
    o.timestamps = wg::timestamps_from(ctx.find<HandshakeTimestampSource>());
    // The engine's general logger stays silent for the tunnel: its texts could carry addresses
    // of traffic. Only the handshake marker becomes an observation.
    const auto quiet = [](std::string_view) {};
    o.logger = wg::diagnostic_logger(
        [&ctx](std::string_view stage, const Error* error, std::int64_t value) {
          report_tunnel_diagnostic(ctx, stage, error, value);
        },
        quiet, quiet);
    if (options.mtu != 0) o.mtu = options.mtu;
    return o;
  }

  // A decrypted packet: a UDP answer for one of the sockets, else a packet of a flow of the TUN.
  Status write(std::span<const std::uint8_t> packet) override;
  // A flow's packet from the TUN leaves from the endpoint's own address.
  bool send_from_tun(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed) override;
  // Whether a decrypted packet went to one of the endpoint's UDP sockets.
  bool to_socket(std::span<const std::uint8_t> packet);

  void stop() {
    std::call_once(stopped, [this] {
      running = false;
      runner.stop();
    });
  }

  Outcome<std::uint16_t> register_socket(TunnelUdpConnection* socket, SocketAddress remote);
  void unregister_socket(std::uint16_t port);

  struct Entry {
    TunnelUdpConnection* socket = nullptr;
    SocketAddress remote;
  };

  std::shared_ptr<PacketFlows> flows;                     // the TUN's side; nullptr without a TUN
  std::array<std::optional<common::IpAddress>, 2> local;  // IPv4, IPv6
  wireguard_endpoint_detail::PinnedBind pinned;
  wg::DiagnosticBind diagnostic;
  wg::Device device;
  wg::DeviceRunner runner;
  std::once_flag stopped;
  std::atomic<bool> running{true};
  std::mutex mu;
  std::unordered_map<std::uint16_t, Entry> sockets;
  std::uint16_t next_port = kFirstEphemeralPort;
};

// A connected UDP socket inside the tunnel.
class TunnelUdpConnection final : public Connection {
 public:
  TunnelUdpConnection(const asio::any_io_executor& executor,
                      std::shared_ptr<WireGuardEndpoint::Tunnel> tunnel, SocketAddress remote)
      : inbox_(executor, kSocketQueue), tunnel_(std::move(tunnel)), remote_(remote) {}
  ~TunnelUdpConnection() override { close(); }

  Status open() {
    auto port = tunnel_->register_socket(this, remote_);
    if (!port) return std::move(port).error();
    port_ = *port;
    return {};
  }

  // Called with the tunnel's socket table locked; never blocks.
  void deliver(std::span<const std::uint8_t> payload) {
    (void)inbox_.try_send(asio::error_code{},
                          std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, datagram] =
        co_await inbox_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult{asio::error::operation_aborted, 0};
    const std::size_t n = std::min(buffer.size(), datagram.size());
    std::memcpy(buffer.data(), datagram.data(), n);
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    if (port_ == 0) co_return IoResult{asio::error::bad_descriptor, 0};
    if (!tunnel_->running) co_return IoResult{asio::error::operation_aborted, 0};
    const auto packet =
        wg::build_udp(*tunnel_->local_for(remote_.ip.family), port_, remote_.ip, remote_.port,
                      {static_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
    tunnel_->device.send_packet(packet);
    co_return IoResult{{}, buffer.size()};
  }

  void close() override {
    if (port_ != 0) {
      tunnel_->unregister_socket(port_);
      port_ = 0;
    }
    inbox_.close();
  }

  std::optional<SocketAddress> local_address() const override {
    return SocketAddress{*tunnel_->local_for(remote_.ip.family), port_};
  }
  std::optional<SocketAddress> remote_address() const override { return remote_; }

 private:
  Inbox inbox_;
  std::shared_ptr<WireGuardEndpoint::Tunnel> tunnel_;
  SocketAddress remote_;
  std::uint16_t port_ = 0;
};

bool WireGuardEndpoint::Tunnel::to_socket(std::span<const std::uint8_t> packet) {
  const auto udp = wg::parse_udp(packet);
  if (!udp || udp->dst != local_for(udp->dst.family)) return false;
  std::lock_guard lock(mu);
  const auto it = sockets.find(udp->dst_port);
  if (it == sockets.end()) return false;
  // A connected socket takes datagrams from its peer only.
  const auto& remote = it->second.remote;
  if (udp->src != remote.ip || udp->src_port != remote.port) return false;
  it->second.socket->deliver(udp->payload);
  return true;
}

Status WireGuardEndpoint::Tunnel::write(std::span<const std::uint8_t> packet) {
  if (to_socket(packet) || !flows) return {};
  const auto parsed = packet::parse_flow_packet(packet);
  if (!parsed) return {};
  const auto& own = local_for(parsed->destination.ip.family);
  const auto tun = flows->tun_address(parsed->destination.ip.family);
  if (!own || !tun || parsed->destination.ip != *own) return {};
  // The device decrypted into its caller's buffer, which it hands on read-only: the rewrite works
  // on a copy kept per receiving thread.
  thread_local std::vector<std::uint8_t> copy;
  copy.assign(packet.begin(), packet.end());
  packet::rewrite_destination(copy, *parsed, SocketAddress{*tun, parsed->destination.port});
  (void)flows->to_tun(copy);
  return {};
}

bool WireGuardEndpoint::Tunnel::send_from_tun(std::span<std::uint8_t> packet,
                                              const packet::FlowPacket& parsed) {
  const auto& own = local_for(parsed.source.ip.family);
  if (!own || !running) return false;
  packet::rewrite_source(packet, parsed, SocketAddress{*own, parsed.source.port});
  device.send_packet(packet);
  return true;
}

Outcome<std::uint16_t> WireGuardEndpoint::Tunnel::register_socket(TunnelUdpConnection* socket,
                                                                  SocketAddress remote) {
  std::lock_guard lock(mu);
  for (std::uint32_t tries = 0; tries < 16384; ++tries) {
    const std::uint16_t port = next_port;
    next_port = next_port == 65535 ? kFirstEphemeralPort : static_cast<std::uint16_t>(port + 1);
    if (sockets.try_emplace(port, Entry{socket, remote}).second) return port;
  }
  return Error::message("WireGuard endpoint has no free local port");
}

void WireGuardEndpoint::Tunnel::unregister_socket(std::uint16_t port) {
  std::lock_guard lock(mu);
  sockets.erase(port);
}

// A TCP connection of the engine's own through the tunnel: an ordinary socket pinned to the TUN
// and bound to the TUN's address, so the system's TCP does the work. Its packets come back out
// of the TUN, where the flow opened for its port hands them to the tunnel, and the tunnel's
// answers go back into the TUN to it.
class TunnelTcpConnection final : public Connection {
 public:
  TunnelTcpConnection(asio::ip::tcp::socket socket, std::shared_ptr<PacketFlows> flows,
                      PacketFlowKey key)
      : inner_(std::move(socket)), flows_(std::move(flows)), key_(key) {}
  ~TunnelTcpConnection() override { close(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    co_return co_await inner_.read_some(buffer);
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    co_return co_await inner_.write_all(buffer);
  }
  void close() override {
    inner_.close();
    if (!released_) {
      released_ = true;
      flows_->release(key_);
    }
  }
  Connection* underlying() override { return &inner_; }
  std::optional<SocketAddress> local_address() const override { return inner_.local_address(); }
  std::optional<SocketAddress> remote_address() const override { return inner_.remote_address(); }

 private:
  TcpConnection inner_;
  std::shared_ptr<PacketFlows> flows_;
  PacketFlowKey key_;
  bool released_ = false;
};

namespace {

// Opens the socket of a TCP dial through the tunnel: pinned to the TUN, bound to its address.
Outcome<asio::ip::tcp::socket> tun_socket(const asio::any_io_executor& executor,
                                          const PacketFlows& flows, const IpAddress& from) {
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  socket.open(from.family == IpFamily::kV4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return Error::from(ec, "socket");
  const auto handle = static_cast<NativeSocket>(socket.native_handle());
  if (auto st = bind_socket_to_interface(handle, from.family, flows.interface_name()); !st) {
    return std::move(st).error();
  }
  socket.bind({to_asio_address(from), 0}, ec);
  if (ec) return Error::from(ec, "bind");
  return socket;
}

}  // namespace

asio::awaitable<Outcome<ConnectionPtr>> WireGuardEndpoint::dial_tcp(const SocketAddress& remote) {
  auto tunnel = tunnel_;
  const auto& flows = tunnel->flows;
  const auto from = flows ? flows->tun_address(remote.ip.family) : std::nullopt;
  if (!flows || !flows->attached() || !from) {
    co_return Error::message("WireGuard endpoint " + options_.tag +
                             " has no TUN of the destination's family to carry TCP");
  }
  const auto executor = co_await asio::this_coro::executor;
  auto socket = tun_socket(executor, *flows, *from);
  if (!socket) co_return std::move(socket).error();
  std::error_code ec;
  const PacketFlowKey key{Network::kTcp, socket->local_endpoint(ec).port(), remote};
  if (ec || !flows->open(key, tunnel)) {
    co_return Error::message("WireGuard endpoint " + options_.tag + " holds too many flows");
  }
  auto connection = std::make_unique<TunnelTcpConnection>(std::move(*socket), flows, key);
  auto& raw = static_cast<TcpConnection*>(connection->underlying())->socket();
  Deadline deadline(executor, kTunnelConnectTimeout, [&raw] {
    std::error_code ignored;
    raw.cancel(ignored);
  });
  auto [connect_ec] =
      co_await raw.async_connect({to_asio_address(remote.ip), remote.port}, kAsTuple);
  deadline.finish();
  if (deadline.expired()) connect_ec = std::make_error_code(std::errc::timed_out);
  if (connect_ec) co_return Error::from(connect_ec, "connect through the tunnel");
  co_return ConnectionPtr(std::move(connection));
}

WireGuardEndpoint::WireGuardEndpoint(Context& ctx, WireGuardEndpointOptions options)
    : ctx_(ctx), options_(std::move(options)) {}

WireGuardEndpoint::~WireGuardEndpoint() { (void)close(); }

asio::awaitable<Status> WireGuardEndpoint::start() {
  WaitMarkers::Scope mark(ctx_.wait_markers(), WaitPoint::kWireGuard);
  if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kWireGuard); !st) co_return st;
  if (tunnel_) co_return Status();
  if (options_.address.empty()) {
    co_return Error::message("WireGuard endpoint " + options_.tag + " has no address");
  }
  auto config = device_configuration(options_);
  if (!config) co_return std::move(config).error().wrap("WireGuard endpoint " + options_.tag);
  auto tunnel = std::make_shared<Tunnel>(ctx_, options_);
  if (auto st = tunnel->device.configure(*config); !st) {
    co_return std::move(st).error().wrap("WireGuard endpoint " + options_.tag);
  }
  if (auto st = tunnel->runner.start(); !st) co_return st;
  tunnel_ = std::move(tunnel);
  co_return Status();
}

asio::awaitable<Outcome<ConnectionPtr>> WireGuardEndpoint::dial(Network network,
                                                                const Destination& destination) {
  if (!tunnel_) co_return Error::message(std::string(kNotStarted));
  if (!destination.ip) {
    co_return Error::message("WireGuard endpoint " + options_.tag + " dials IP addresses only");
  }
  if (!tunnel_->local_for(destination.ip->family)) {
    co_return Error::message("WireGuard endpoint " + options_.tag +
                             " has no address of the destination's family");
  }
  if (network == Network::kTcp) {
    co_return co_await dial_tcp(SocketAddress{*destination.ip, destination.port});
  }
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_unique<TunnelUdpConnection>(
      executor, tunnel_, SocketAddress{*destination.ip, destination.port});
  if (auto st = socket->open(); !st) co_return std::move(st).error();
  co_return ConnectionPtr(std::move(socket));
}

asio::awaitable<Outcome<PacketConnectionPtr>> WireGuardEndpoint::listen_packet(const Destination&) {
  co_return Error::message("WireGuard endpoint " + options_.tag +
                           " offers connected UDP sockets only");
}

std::shared_ptr<PacketTunnel> WireGuardEndpoint::packet_tunnel() const { return tunnel_; }

Status WireGuardEndpoint::close() {
  if (tunnel_) {
    tunnel_->stop();
    tunnel_.reset();
  }
  return {};
}

}  // namespace ovrim::engine
