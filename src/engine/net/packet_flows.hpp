#pragma once
// The flows whose packets go whole through a packet tunnel (the engine's own WireGuard endpoint)
// rather than being terminated: the TUN inbound's side of the tunnel.
//
// The TUN inbound attaches itself (its interface name, its own addresses and how a packet is
// written to it) and looks up every packet it reads here. A tunnel hands back the packets it
// decrypts with their destination already set to the TUN's address; only those of a flow in the
// table reach the TUN, so nothing the far side sends unasked gets in. A flow is keyed by its
// transport, its port on the TUN's side and the far address; it goes after a time without
// packets, or soon after either side ended a TCP connection.
//
// The engine's own sockets through a tunnel (a TCP dial of the endpoint) are flows too: their
// owner opens the flow before the first packet and closes it with the socket.
//
// Safe to use from any thread.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/clock.hpp"
#include "engine/core/metadata.hpp"
#include "engine/packet/flow_packet.hpp"

namespace ovrim::engine {

// How long a flow stays without packets: UDP, an open TCP connection, a TCP connection that one
// side has ended (time for the last acknowledgements).
inline constexpr std::chrono::seconds kUdpFlowIdle{60};
inline constexpr std::chrono::hours kTcpFlowIdle{2};
inline constexpr std::chrono::seconds kTcpClosingLinger{10};
// An ICMP echo flow (one identifier towards one address) without packets.
inline constexpr std::chrono::seconds kEchoFlowIdle{30};
// Flows held at once; a new one beyond this is refused.
inline constexpr std::size_t kMaxPacketFlows = 65536;

// A way out that carries the flows' packets whole.
class PacketTunnel {
 public:
  virtual ~PacketTunnel() = default;
  // Sends a packet read from the TUN (from one of the TUN's own addresses) through the tunnel;
  // false when the tunnel cannot take it. The packet may be changed in place.
  virtual bool send_from_tun(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed) = 0;
};

struct PacketFlowKey {
  Network network = Network::kTcp;
  std::uint16_t tun_port = 0;
  SocketAddress remote;
  friend bool operator==(const PacketFlowKey&, const PacketFlowKey&) = default;
};

// A hash of two socket addresses, for tables keyed by a flow's two ends.
std::size_t hash_ends(const SocketAddress& a, const SocketAddress& b);

struct PacketFlowKeyHash {
  std::size_t operator()(const PacketFlowKey& k) const;
};

class PacketFlows {
 public:
  using Writer = std::function<int(std::span<const std::uint8_t>)>;

  explicit PacketFlows(const common::Clock& clock = common::SystemClock::instance())
      : clock_(&clock) {}

  void attach(std::string interface_name, std::array<std::optional<IpAddress>, 2> addresses,
              Writer write);
  // Nothing more reaches the TUN; the flows are forgotten.
  void detach();
  bool attached() const;
  std::string interface_name() const;
  // The TUN's own address of the family.
  std::optional<IpAddress> tun_address(IpFamily family) const;

  // Adds a flow (or renews it); false when the table is full.
  bool open(const PacketFlowKey& key, std::shared_ptr<PacketTunnel> tunnel);
  // The flow's owner is done with it: it goes once the last packets of its end had their time.
  void release(const PacketFlowKey& key);
  // The tunnel of the flow a packet read from the TUN belongs to (nullptr: none), marking the
  // flow active and noting a TCP end.
  std::shared_ptr<PacketTunnel> from_tun(const packet::FlowPacket& parsed);
  // A packet from a tunnel for the TUN: written when it belongs to a flow; false otherwise.
  bool to_tun(std::span<const std::uint8_t> packet);

  // Forgets the flows whose time is up; returns how many went.
  std::size_t expire();
  std::size_t size() const;

 private:
  struct Flow {
    std::shared_ptr<PacketTunnel> tunnel;
    common::Clock::MonotonicTime last;
    bool closing = false;
  };
  void touch(Flow& flow, const packet::FlowPacket& parsed);
  bool expired(const PacketFlowKey& key, const Flow& flow, common::Clock::MonotonicTime now) const;

  const common::Clock* clock_;
  mutable std::mutex mu_;
  std::string interface_name_;
  std::array<std::optional<IpAddress>, 2> addresses_;
  std::shared_ptr<const Writer> write_;
  std::unordered_map<PacketFlowKey, Flow, PacketFlowKeyHash> flows_;
};

}  // namespace ovrim::engine
