#pragma once
// The flows of the TUN that are not DNS for the engine itself: each new flow is routed on its
// first packet and then carried by one of three means, for as long as it lives.
//
// - Through a packet tunnel (the engine's own WireGuard endpoint): the flow's packets go whole,
//   kept in the context's PacketFlows. This needs no termination and is the fast way; it is
//   taken when the route decision needs none of the flow's bytes.
// - TCP to any other outbound, or where the decision must look at the first bytes (sniffing):
//   ended by the system's TCP (TcpTerminator) and handed to the engine as a connection, which
//   the engine routes again (with sniffing) and relays.
// - UDP to any other outbound: a datagram socket of that outbound per flow (address translation
//   per flow), its answers written back into the TUN from the destination; it goes after a time
//   without datagrams.
// - ICMP echo requests (ping): through a packet tunnel only, as whole packets like the first way,
//   the replies let back by the echo's identifier; routed anywhere else they are dropped.
//
// Used on the runtime's thread only.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/steady_timer.hpp>

#include "engine/core/context.hpp"
#include "engine/core/router.hpp"
#include "engine/instance/tcp_terminator.hpp"
#include "engine/net/outbound.hpp"
#include "engine/net/packet_flows.hpp"
#include "engine/packet/flow_packet.hpp"
#include "engine/packet/reply_packet.hpp"

namespace ovrim::engine {

// How often the flows' times are checked.
inline constexpr std::chrono::seconds kFlowSweepInterval{5};
// Datagrams held for a UDP flow while its socket is being opened; more are dropped.
inline constexpr std::size_t kUdpOpeningQueue = 16;
// UDP flows through other outbounds held at once; a new one beyond this is dropped.
inline constexpr std::size_t kMaxUdpSessions = 4096;

// Why a flow's packet was not carried.
enum class FlowDrop : std::uint8_t {
  kNoFlow,      // a TCP segment or echo reply that opens nothing and belongs to no flow
  kRejected,    // the route decision rejects the flow
  kNoOutbound,  // the decision names no outbound there is, or the outbound refused the flow
  kFull,        // a table or a queue is full
};
inline constexpr std::size_t kFlowDropKinds = 4;

// The two ends of a UDP flow on the TUN: the client's socket and the address it writes to.
struct UdpEnds {
  SocketAddress client;
  SocketAddress remote;
  friend bool operator==(const UdpEnds&, const UdpEnds&) = default;
};
struct UdpEndsHash {
  std::size_t operator()(const UdpEnds& k) const { return hash_ends(k.client, k.remote); }
};

class TunFlows : public std::enable_shared_from_this<TunFlows> {
 public:
  using Sender = std::function<int(std::span<const std::uint8_t>)>;
  using OutboundLookup = std::function<std::shared_ptr<Outbound>(const std::string& tag)>;
  // A TCP flow ended here, for the engine to route and relay.
  using ConnectionHandler = std::function<void(ConnectionPtr, FlowMetadata)>;

  TunFlows(Context& ctx, std::shared_ptr<const Router> router, OutboundLookup outbounds,
           std::shared_ptr<PacketFlows> packet_flows, std::string inbound_tag, Sender send,
           ConnectionHandler on_connection);

  // Starts the listeners (one per family of `families`) and the sweeps.
  Status start(const std::vector<TcpTerminator::Family>& families);
  void stop();

  // A packet of a flow already carried: sent on; false when it belongs to none.
  bool take(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed);
  // The first segment of a new TCP flow: routed, then carried (or dropped).
  void open_tcp(std::span<const std::uint8_t> packet, const packet::FlowPacket& parsed);
  // An ICMP echo packet of no flow yet: a request is routed, then carried (or dropped).
  void open_echo(std::span<const std::uint8_t> packet, const packet::FlowPacket& parsed);
  // The first datagrams of a new UDP flow (in the order they came; at least one), after the
  // router decided to send it to `outbound`; `dial`, when given, is where the flow's socket goes
  // instead of `destination` (which the answers still come from).
  asio::awaitable<void> open_udp(std::string outbound, SocketAddress source,
                                 SocketAddress destination,
                                 std::vector<std::vector<std::uint8_t>> datagrams,
                                 std::optional<Destination> dial = std::nullopt);
  void count(FlowDrop d) { ++drops_[static_cast<std::size_t>(d)]; }
  // Tells the client its flow is refused: a reset for the TCP segment `packet`, a "destination
  // unreachable" for a UDP datagram (rebuilt from its parts, which is all the client matches).
  void refuse_tcp(std::span<const std::uint8_t> packet, const packet::FlowPacket& parsed);
  void refuse_udp(const SocketAddress& source, const SocketAddress& destination,
                  std::span<const std::uint8_t> payload, packet::Unreachable why);

  // Ends the flows whose time is up (the three tables).
  void sweep();

  std::uint64_t drops(FlowDrop d) const { return drops_[static_cast<std::size_t>(d)]; }
  // Resets and "unreachable" messages written to the client.
  std::uint64_t refusals() const { return refusals_; }
  std::size_t udp_sessions() const { return sessions_.size(); }
  const TcpTerminator& terminator() const { return *terminator_; }

 private:
  using UdpKey = UdpEnds;
  struct UdpSession {
    std::shared_ptr<Connection> connection;  // nullptr while it is being opened
    std::deque<std::vector<std::uint8_t>> waiting;
    std::deque<std::vector<std::uint8_t>> outgoing;
    bool writing = false;
    common::Clock::MonotonicTime last;
  };

  asio::awaitable<void> decide_tcp(std::vector<std::uint8_t> packet);
  asio::awaitable<void> decide_echo(std::vector<std::uint8_t> packet);
  asio::awaitable<void> read_session(UdpKey key, std::shared_ptr<UdpSession> session);
  asio::awaitable<void> write_session(std::shared_ptr<UdpSession> session);
  void queue_datagram(const std::shared_ptr<UdpSession>& session,
                      std::span<const std::uint8_t> payload);
  void end_session(const UdpKey& key);
  asio::awaitable<void> sweep_loop();

  Context& ctx_;
  std::shared_ptr<const Router> router_;
  OutboundLookup outbounds_;
  std::shared_ptr<PacketFlows> packet_flows_;
  std::string tag_;
  Sender send_;
  std::shared_ptr<TcpTerminator> terminator_;
  std::unordered_map<UdpKey, std::shared_ptr<UdpSession>, UdpEndsHash> sessions_;
  std::array<std::uint64_t, kFlowDropKinds> drops_{};
  std::uint64_t refusals_ = 0;
  std::unique_ptr<asio::steady_timer> sweep_timer_;
  bool stopped_ = false;
};

}  // namespace ovrim::engine
