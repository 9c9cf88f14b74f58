/*
 * Turns a client's TCP connection through the TUN into one to a local listener, and hands on the
 * accepted socket with the addresses the client used. admit gives a new flow a far-end port and
 * enters it in two tables: by port, for the listener's packets and accepted sockets, and by
 * address pair, for the client's packets. The two must change together. take translates and sends
 * the packets of known flows, and expire drops flows by the time touch last noted. start comes
 * first, since a family without a listener is declined; after stop no new flow is admitted.
 */
#include "engine/instance/tcp_terminator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/async.hpp"
#include "engine/net/packet_flows.hpp"
#include "engine/net/socket_connection.hpp"

namespace ovrim::engine {

namespace {
// The ports the table gives the far end: above the well-known ones.
constexpr std::uint16_t kFirstFarPort = 1024;
// Gives the index into sides_, so it must agree with that array's order.
std::size_t slot(IpFamily f) { return f == IpFamily::kV4 ? 0 : 1; }
}  // namespace

std::size_t TcpTerminator::FlowKeyHash::operator()(const FlowKey& k) const {
  return hash_ends(k.client, k.original);
}

TcpTerminator::TcpTerminator(Context& ctx, Sender send, Accepted accepted)
    : ctx_(ctx), send_(std::move(send)), accepted_(std::move(accepted)) {}

// The object must already be owned by a shared_ptr, as accept_loop takes one to itself. A failure
// on any family closes the listeners opened so far and leaves the object stopped for good.
Status TcpTerminator::start(const std::vector<Family>& families) {
  for (const auto& f : families) {
    auto& side = sides_[slot(f.tun.family)];
    side.emplace();
    side->family = f;
    side->next = kFirstFarPort;
    side->acceptor = std::make_unique<asio::ip::tcp::acceptor>(ctx_.io());
    auto& acceptor = *side->acceptor;
    // Port 0 lets the system choose; the number is read back below, once the socket is bound.
    const asio::ip::tcp::endpoint at{to_asio_address(f.tun), 0};
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      stop();
      return Error::from(ec, "listening on the TUN's address");
    }
    side->port = acceptor.local_endpoint(ec).port();
    asio::co_spawn(ctx_.io(), accept_loop(&*side), asio::detached);
  }
  return {};
}

// Closing an acceptor ends its pending accept, and the loop then sees stopped_ and returns. The
// acceptors are closed but not destroyed, because the loops still refer to them.
void TcpTerminator::stop() {
  stopped_ = true;
  for (auto& side : sides_) {
    if (!side || !side->acceptor) continue;
    std::error_code ignored;
    side->acceptor->close(ignored);
  }
}

TcpTerminator::Side* TcpTerminator::side_of(IpFamily family) {
  auto& side = sides_[slot(family)];
  return side && side->acceptor ? &*side : nullptr;
}

std::optional<std::uint16_t> TcpTerminator::listener_port(IpFamily family) const {
  const auto& side = sides_[slot(family)];
  if (!side) return std::nullopt;
  return side->port;
}

// An opening packet clears `closing`, so a client that reuses its port for the same destination
// gets the long idle limit back.
void TcpTerminator::touch(Flow& flow, const packet::FlowPacket& parsed) {
  flow.last = ctx_.clock().monotonic_now();
  if (parsed.ends()) flow.closing = true;
  if (parsed.opens()) flow.closing = false;
}

// The result is dropped: TCP sends a lost segment again.
void TcpTerminator::send(std::span<std::uint8_t> packet) { (void)send_(packet); }

bool TcpTerminator::take(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed) {
  if (parsed.network != Network::kTcp) return false;
  Side* side = side_of(parsed.source.ip.family);
  if (side == nullptr) return false;
  const Family& f = side->family;
  if (parsed.source.ip == f.tun && parsed.source.port == side->port &&
      parsed.destination.ip == f.far_end) {
    // The listener's answer: back to the client, from the destination it asked for.
    const auto it = side->by_port.find(parsed.destination.port);
    if (it == side->by_port.end()) return true;  // ours, but gone: dropped
    touch(it->second, parsed);
    packet::rewrite_flow(packet, parsed, it->second.original, it->second.client);
    send(packet);
    return true;
  }
  const auto it = side->by_flow.find({parsed.source, parsed.destination});
  if (it == side->by_flow.end()) return false;
  auto& flow = side->by_port[it->second];
  touch(flow, parsed);
  packet::rewrite_flow(packet, parsed, {f.far_end, it->second}, {f.tun, side->port});
  send(packet);
  return true;
}

// The search resumes after the last port given, so a freed port is not reused at once; after 65535
// it returns to 1024. That range has 64512 ports against a limit of 32768 flows.
std::optional<std::uint16_t> TcpTerminator::free_port(Side& side) {
  if (side.by_port.size() >= kMaxTerminatedFlows) return std::nullopt;
  for (std::uint32_t tries = 0; tries < 65536; ++tries) {
    const std::uint16_t port = side.next;
    side.next = side.next == 65535 ? kFirstFarPort : static_cast<std::uint16_t>(side.next + 1);
    if (!side.by_port.contains(port)) return port;
  }
  return std::nullopt;
}

bool TcpTerminator::admit(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed) {
  if (stopped_ || !parsed.opens()) return false;
  Side* side = side_of(parsed.source.ip.family);
  if (side == nullptr) return false;
  // A repeated SYN finds its entry and keeps its port; only a new pair is entered, in both tables,
  // before take looks it up.
  if (!side->by_flow.contains({parsed.source, parsed.destination})) {
    const auto port = free_port(*side);
    if (!port) return false;
    side->by_port[*port] =
        Flow{parsed.source, parsed.destination, ctx_.clock().monotonic_now(), false};
    side->by_flow[{parsed.source, parsed.destination}] = *port;
  }
  return take(packet, parsed);
}

std::size_t TcpTerminator::expire() {
  const auto now = ctx_.clock().monotonic_now();
  std::size_t n = 0;
  for (auto& side : sides_) {
    if (!side) continue;
    for (auto it = side->by_port.begin(); it != side->by_port.end();) {
      const auto limit = it->second.closing ? std::chrono::nanoseconds(kTcpClosingLinger)
                                            : std::chrono::nanoseconds(kTcpFlowIdle);
      if (now - it->second.last >= limit) {
        // The key is read from the by_port entry, so this erase has to come before that entry
        // goes.
        side->by_flow.erase({it->second.client, it->second.original});
        it = side->by_port.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
  }
  return n;
}

std::size_t TcpTerminator::size() const {
  std::size_t n = 0;
  for (const auto& side : sides_) {
    if (side) n += side->by_port.size();
  }
  return n;
}

asio::awaitable<void> TcpTerminator::accept_loop(Side* side) {
  // Keeps the object, and with it the Side pointed to, alive while an accept is pending.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await side->acceptor->async_accept(kAsTuple);
    if (stopped_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;  // a connection that went before it was taken
    }
    std::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // If the peer's address could not be read the port is 0, which the table never holds, as its
    // ports start at 1024.
    const auto it = side->by_port.find(peer.port());
    // Only far ends of the table: anyone else on this machine may reach the listener too.
    if (peer_ec || to_socket_address(peer.address(), peer.port()).ip != side->family.far_end ||
        it == side->by_port.end()) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The socket itself sees only the far end, so the real addresses come from the table. They are
    // passed by value and outlast the entry.
    accepted_(std::make_unique<TcpConnection>(std::move(socket)), it->second.client,
              it->second.original);
  }
}

}  // namespace ovrim::engine
