/*
 * Carries packets read from the TUN. take() serves flows already known; for a packet it turns
 * down, the open_ functions start a flow: the TCP and echo ones ask the router, open_udp() gets an
 * outbound already chosen. Routing and dialling suspend, so the coroutines work on copies and
 * check stopped_ or sessions_ again once they resume. The state has no locks and relies on
 * everything running on one thread, where nothing else touches it between two awaits. A UDP
 * session moves from waiting to connected, then has one reader and at most one writer until an
 * error, the sweep or stop() ends it.
 */
#include "engine/instance/tun_flows.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/async.hpp"
#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine {

namespace {

// The largest datagram a UDP socket gives.
constexpr std::size_t kDatagramBuffer = 65535;
// Datagrams queued for a flow's socket; more are dropped, as a full socket buffer would.
constexpr std::size_t kUdpSendQueue = 64;

}  // namespace

// Named, not anonymous: the routing coroutine's frame holds it.
namespace tun_flows_detail {

// Stands in for the flow's bytes while a new TCP flow is routed on its first segment: it gives
// none, and tells whether a rule wanted to look at them.
class SniffProbe final : public SniffSource {
 public:
  // Returns at once with no bytes, whatever time it is given: the client sends data only after its
  // handshake is answered, and nothing has answered it yet.
  asio::awaitable<std::span<const std::uint8_t>> peek(std::chrono::milliseconds) override {
    asked = true;
    co_return std::span<const std::uint8_t>{};
  }
  bool asked = false;
};

}  // namespace tun_flows_detail

TunFlows::TunFlows(Context& ctx, std::shared_ptr<const Router> router, OutboundLookup outbounds,
                   std::shared_ptr<PacketFlows> packet_flows, std::string inbound_tag, Sender send,
                   ConnectionHandler on_connection)
    : ctx_(ctx),
      router_(std::move(router)),
      outbounds_(std::move(outbounds)),
      packet_flows_(std::move(packet_flows)),
      tag_(std::move(inbound_tag)),
      send_(std::move(send)) {
  // The handler captures copies and not this, so the terminator, which this object owns, holds no
  // reference back that would keep both alive. The members tag_ and send_ are used because the
  // parameters have been moved from.
  terminator_ = std::make_shared<TcpTerminator>(
      ctx_, send_,
      [tag = tag_, handler = std::move(on_connection)](ConnectionPtr c, SocketAddress client,
                                                       SocketAddress original) {
        FlowMetadata flow;
        flow.network = Network::kTcp;
        flow.source = client;
        flow.destination = Destination::address(original.ip, original.port);
        flow.inbound = tag;
        handler(std::move(c), std::move(flow));
      });
}

Status TunFlows::start(const std::vector<TcpTerminator::Family>& families) {
  if (auto st = terminator_->start(families); !st) return st;
  // Made only once the terminator has started, so after a failed start it stays null, which stop()
  // allows for. It must exist before the loop is spawned, as the loop uses it unchecked.
  sweep_timer_ = std::make_unique<asio::steady_timer>(ctx_.io());
  asio::co_spawn(ctx_.io(), sweep_loop(), asio::detached);
  return {};
}

void TunFlows::stop() {
  if (stopped_) return;
  stopped_ = true;
  terminator_->stop();
  if (sweep_timer_) sweep_timer_->cancel();
  // The table is emptied before any connection is closed, so a reader that wakes on the close
  // finds no entry and leaves quietly. A session still being dialled has no connection here;
  // open_udp() sees stopped_ when its dial returns and closes the new one.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [key, session] : sessions) {
    if (session->connection) session->connection->close();
  }
}

bool TunFlows::take(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed) {
  if (stopped_) return false;
  if (auto tunnel = packet_flows_->from_tun(parsed)) {
    // A failed send is counted but the packet still belongs to the flow: returning false would
    // have the caller treat it as a new one.
    if (!tunnel->send_from_tun(packet, parsed)) count(FlowDrop::kNoOutbound);
    return true;
  }
  if (parsed.network == Network::kTcp) return terminator_->take(packet, parsed);
  if (parsed.network != Network::kUdp) return false;
  const auto it = sessions_.find({parsed.source, parsed.destination});
  if (it == sessions_.end()) return false;
  it->second->last = ctx_.clock().monotonic_now();
  queue_datagram(it->second, parsed.payload);
  return true;
}

void TunFlows::open_tcp(std::span<const std::uint8_t> packet, const packet::FlowPacket& parsed) {
  if (stopped_ || !parsed.opens()) {
    count(FlowDrop::kNoFlow);
    return;
  }
  // The packet is copied because the span and the parse belong to the caller and may be gone when
  // the coroutine runs; decide_tcp() parses its own copy.
  asio::co_spawn(ctx_.io(), decide_tcp({packet.begin(), packet.end()}), asio::detached);
}

asio::awaitable<void> TunFlows::decide_tcp(std::vector<std::uint8_t> packet) {
  auto self = shared_from_this();
  const auto parsed = packet::parse_flow_packet(packet);
  if (!parsed) co_return;
  FlowMetadata flow;
  flow.network = Network::kTcp;
  flow.source = parsed->source;
  flow.destination = Destination::address(parsed->destination.ip, parsed->destination.port);
  flow.inbound = tag_;
  auto probe = std::make_shared<tun_flows_detail::SniffProbe>();
  flow.sniff_source = probe;
  auto decision = co_await router_->route(flow);
  if (stopped_) co_return;
  // Without a decision the client gets a reset, so it fails at once and doesn't retry until its
  // own timeout. A reject below stays silent unless no_drop is set.
  if (!decision) {
    count(FlowDrop::kNoOutbound);
    refuse_tcp(packet, *parsed);
    co_return;
  }
  if (decision->type == ActionType::kReject) {
    count(FlowDrop::kRejected);
    if (decision->no_drop) refuse_tcp(packet, *parsed);
    co_return;
  }
  if (decision->type == ActionType::kRoute) {
    auto outbound = outbounds_(decision->outbound);
    if (!outbound) {
      count(FlowDrop::kNoOutbound);
      refuse_tcp(packet, *parsed);
      co_return;
    }
    // Whole packets when the decision needed nothing but the addresses.
    auto tunnel = outbound->packet_tunnel();
    // If the probe was asked, the decision was made without the bytes a rule wanted, so it can't
    // be final: the flow falls through to the terminator and is routed again as a connection.
    if (tunnel && !probe->asked && !flow.route_original_destination) {
      // The flow is entered before its first packet is sent, so that take() finds the entry for
      // later segments. The key holds the client's port but not its address.
      if (!packet_flows_->open({Network::kTcp, parsed->source.port, parsed->destination}, tunnel)) {
        count(FlowDrop::kFull);
        refuse_tcp(packet, *parsed);
      } else if (!tunnel->send_from_tun(packet, *parsed)) {
        count(FlowDrop::kNoOutbound);
      }
      co_return;
    }
  }
  // DNS over TCP for the engine, sniffing, other outbounds: the engine takes the connection.
  if (!terminator_->admit(packet, *parsed)) {
    count(FlowDrop::kFull);
    refuse_tcp(packet, *parsed);
  }
}

void TunFlows::open_echo(std::span<const std::uint8_t> packet, const packet::FlowPacket& parsed) {
  if (stopped_ || !parsed.echo_request) {
    count(FlowDrop::kNoFlow);
    return;
  }
  asio::co_spawn(ctx_.io(), decide_echo({packet.begin(), packet.end()}), asio::detached);
}

asio::awaitable<void> TunFlows::decide_echo(std::vector<std::uint8_t> packet) {
  auto self = shared_from_this();
  const auto parsed = packet::parse_flow_packet(packet);
  if (!parsed) co_return;
  // No ports: rules on ports never take an echo.
  FlowMetadata flow;
  flow.network = Network::kIcmp;
  flow.source = SocketAddress{parsed->source.ip, 0};
  flow.destination = Destination::address(parsed->destination.ip, 0);
  flow.inbound = tag_;
  const auto decision = co_await router_->route(flow);
  if (stopped_) co_return;
  // Unlike for TCP, no_drop is not looked at: an echo that isn't carried is only counted, and
  // nothing is written back.
  if (decision && decision->type == ActionType::kReject) {
    count(FlowDrop::kRejected);
    co_return;
  }
  const auto outbound =
      decision && decision->type == ActionType::kRoute ? outbounds_(decision->outbound) : nullptr;
  const auto tunnel = outbound ? outbound->packet_tunnel() : nullptr;
  if (!tunnel) {
    count(FlowDrop::kNoOutbound);
    co_return;
  }
  // Routing saw port 0, but the key takes parsed->source.port, which holds the echo identifier for
  // an ICMP packet; replies are matched by it.
  if (!packet_flows_->open({Network::kIcmp, parsed->source.port, parsed->destination}, tunnel)) {
    count(FlowDrop::kFull);
  } else if (!tunnel->send_from_tun(packet, *parsed)) {
    count(FlowDrop::kNoOutbound);
  }
}

void TunFlows::refuse_tcp(std::span<const std::uint8_t> packet, const packet::FlowPacket& parsed) {
  std::vector<std::uint8_t> reset;
  // Nothing is sent or counted when no reset can be built for the segment. refusals_ goes up only
  // when the sender returns 0.
  if (!packet::build_tcp_reset(packet, parsed, reset)) return;
  if (send_(reset) == 0) ++refusals_;
}

void TunFlows::refuse_udp(const SocketAddress& source, const SocketAddress& destination,
                          std::span<const std::uint8_t> payload, packet::Unreachable why) {
  std::vector<std::uint8_t> datagram;
  packet::build_udp_packet(source, destination, payload, datagram);
  const auto parsed = packet::parse_flow_packet(datagram);
  if (!parsed) return;
  std::vector<std::uint8_t> message;
  packet::build_unreachable(datagram, *parsed, why, message);
  if (send_(message) == 0) ++refusals_;
}

asio::awaitable<void> TunFlows::open_udp(std::string tag, SocketAddress source,
                                         SocketAddress destination,
                                         std::vector<std::vector<std::uint8_t>> datagrams,
                                         std::optional<Destination> dial) {
  auto self = shared_from_this();
  const UdpKey key{source, destination};
  if (stopped_ || datagrams.empty()) co_return;
  if (const auto it = sessions_.find(key); it != sessions_.end()) {
    // Another datagram of the flow opened it meanwhile.
    for (const auto& d : datagrams) queue_datagram(it->second, d);
    co_return;
  }
  auto outbound = outbounds_(tag);
  if (!outbound) {
    count(FlowDrop::kNoOutbound);
    refuse_udp(source, destination, datagrams.front(), packet::Unreachable::kHost);
    co_return;
  }
  // A flow with a dial target skips the packet tunnel, since whole packets would carry the
  // original destination.
  if (auto tunnel = dial ? nullptr : outbound->packet_tunnel()) {
    if (!packet_flows_->open({Network::kUdp, source.port, destination}, tunnel)) {
      count(FlowDrop::kFull);
      co_return;
    }
    std::vector<std::uint8_t> packet;
    for (const auto& d : datagrams) {
      packet::build_udp_packet(source, destination, d, packet);
      const auto parsed = packet::parse_flow_packet(packet);
      if (!parsed || !tunnel->send_from_tun(packet, *parsed)) count(FlowDrop::kNoOutbound);
    }
    co_return;
  }
  if (sessions_.size() >= kMaxUdpSessions) {
    count(FlowDrop::kFull);
    co_return;
  }
  auto session = std::make_shared<UdpSession>();
  session->last = ctx_.clock().monotonic_now();
  for (auto& d : datagrams) {
    if (session->waiting.size() >= kUdpOpeningQueue) {
      count(FlowDrop::kFull);
      break;
    }
    session->waiting.push_back(std::move(d));
  }
  // Entered before the dial, so datagrams that arrive meanwhile are found by take() and wait in
  // order, and no second socket is opened for the same flow.
  sessions_[key] = session;
  Destination target = Destination::address(destination.ip, destination.port);
  if (dial) target = *dial;
  auto connection = co_await outbound->dial(Network::kUdp, target);
  // Looked up afresh, since the table may have changed during the dial. The sweep may have ended
  // this session, and a new one may stand under the same key, hence the comparison of pointers;
  // the late connection is then closed here, as nobody else knows of it.
  const auto it = sessions_.find(key);
  if (stopped_ || it == sessions_.end() || it->second != session) {
    if (connection) (*connection)->close();
    co_return;
  }
  if (!connection) {
    count(FlowDrop::kNoOutbound);
    sessions_.erase(it);
    if (!session->waiting.empty()) {
      refuse_udp(source, destination, session->waiting.front(), packet::Unreachable::kHost);
    }
    co_return;
  }
  // Must be set before the loop below, or queue_datagram() would put the datagrams back into
  // waiting. At most 16 are held and the send queue takes 64, so all of them fit.
  session->connection = std::move(*connection);
  auto waiting = std::move(session->waiting);
  session->waiting.clear();
  for (const auto& d : waiting) queue_datagram(session, d);
  asio::co_spawn(ctx_.io(), read_session(key, session), asio::detached);
}

void TunFlows::queue_datagram(const std::shared_ptr<UdpSession>& session,
                              std::span<const std::uint8_t> payload) {
  if (!session->connection) {
    if (session->waiting.size() >= kUdpOpeningQueue) {
      count(FlowDrop::kFull);
      return;
    }
    session->waiting.emplace_back(payload.begin(), payload.end());
    return;
  }
  if (session->outgoing.size() >= kUdpSendQueue) {
    count(FlowDrop::kFull);
    return;
  }
  session->outgoing.emplace_back(payload.begin(), payload.end());
  // One writer per session keeps the datagrams in order and the writes from overlapping.
  if (!session->writing) {
    session->writing = true;
    asio::co_spawn(ctx_.io(), write_session(session), asio::detached);
  }
}

asio::awaitable<void> TunFlows::write_session(std::shared_ptr<UdpSession> session) {
  auto self = shared_from_this();
  while (!session->outgoing.empty()) {
    // Moved into the coroutine's frame, so the bytes stay valid during the write. The datagram
    // being written no longer counts against the queue: 64 can wait behind it.
    const auto datagram = std::move(session->outgoing.front());
    session->outgoing.pop_front();
    const auto w = co_await session->connection->write_all(asio::buffer(datagram));
    if (w.ec) break;  // the reader notices the socket's end
  }
  session->outgoing.clear();
  // No await lies between finding the queue empty and clearing the flag, so no datagram can slip
  // in and be left without a writer.
  session->writing = false;
}

asio::awaitable<void> TunFlows::read_session(UdpKey key, std::shared_ptr<UdpSession> session) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  std::vector<std::uint8_t> packet;
  for (;;) {
    const auto r = co_await session->connection->read_some(asio::buffer(buffer));
    if (r.ec || stopped_) break;
    // Answers renew the flow as the client's datagrams do, so one that only receives stays open.
    session->last = ctx_.clock().monotonic_now();
    // The ends are swapped, and the source is the address the client wrote to even if the socket
    // was dialled elsewhere; the client would not match any other.
    packet::build_udp_packet(key.remote, key.client, {buffer.data(), r.bytes}, packet);
    (void)send_(packet);
  }
  const auto it = sessions_.find(key);
  // The sweep may have ended this session and the client opened another with the same ends; the
  // old reader must not close that one.
  if (it != sessions_.end() && it->second == session) end_session(key);
}

void TunFlows::end_session(const UdpKey& key) {
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto session = std::move(it->second);
  sessions_.erase(it);
  if (session->connection) session->connection->close();
}

void TunFlows::sweep() {
  const auto now = ctx_.clock().monotonic_now();
  // Keys are gathered first because end_session() erases from the table, which would invalidate
  // the loop's iterator. A session idle for exactly kUdpFlowIdle is ended, one a second short of
  // it is kept. Sessions still being dialled age too.
  std::vector<UdpKey> idle;
  for (const auto& [key, session] : sessions_) {
    if (now - session->last >= kUdpFlowIdle) idle.push_back(key);
  }
  for (const auto& key : idle) end_session(key);
  terminator_->expire();
  packet_flows_->expire();
}

asio::awaitable<void> TunFlows::sweep_loop() {
  // This reference keeps the object alive while the loop runs, so the owner has to call stop():
  // dropping its pointer alone doesn't end the loop. The cancelled wait returns an error, which
  // ends it.
  auto self = shared_from_this();
  while (!stopped_) {
    sweep_timer_->expires_after(kFlowSweepInterval);
    auto [ec] = co_await sweep_timer_->async_wait(kAsTuple);
    if (ec || stopped_) co_return;
    sweep();
  }
}

}  // namespace ovrim::engine
