#pragma once
// TCP flows of the TUN ended by the system's own TCP: the connection a client opens through the
// TUN is turned round, by address translation on the TUN, into a connection to a listener of ours
// on the TUN's address, where it is accepted as an ordinary socket; its original destination is
// kept in a table.
//
// A client's packet (client -> destination) goes back into the TUN as (far end:port -> TUN
// address:listener), the port being the flow's own in the table; the listener's packets
// (TUN address:listener -> far end:port) go back as (destination -> client). The far end is
// an address of the TUN's prefix that is not the TUN's own (the tunnel resolver's).
//
// A flow stays in the table while packets pass, and goes a short while after either side ended
// it (time for the last acknowledgements) or after a long silence. The listener accepts only far
// ends that the table holds.
//
// Used on the runtime's thread only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <asio/ip/tcp.hpp>

#include "engine/core/context.hpp"
#include "engine/net/connection.hpp"
#include "engine/packet/flow_packet.hpp"

namespace ovrim::engine {

// Flows held at once per address family; a new one beyond this is refused.
inline constexpr std::size_t kMaxTerminatedFlows = 32768;

class TcpTerminator : public std::enable_shared_from_this<TcpTerminator> {
 public:
  using Sender = std::function<int(std::span<const std::uint8_t>)>;
  // An accepted connection with the client's address and the destination it asked for.
  using Accepted =
      std::function<void(ConnectionPtr connection, SocketAddress client, SocketAddress original)>;

  struct Family {
    IpAddress tun;      // the TUN's own address: the listener's
    IpAddress far_end;  // the far end the listener sees
  };

  TcpTerminator(Context& ctx, Sender send, Accepted accepted);

  // Opens a listener for each family given and starts accepting.
  Status start(const std::vector<Family>& families);
  void stop();

  // A packet of a flow the table holds, in either direction: rewritten and written back into the
  // TUN. False when it is none of ours.
  bool take(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed);
  // A client's first packet (SYN) of a new flow: put into the table and written back. False when
  // the family has no listener or the table is full.
  bool admit(std::span<std::uint8_t> packet, const packet::FlowPacket& parsed);

  // Forgets the flows whose time is up; returns how many went.
  std::size_t expire();
  std::size_t size() const;
  std::optional<std::uint16_t> listener_port(IpFamily family) const;

 private:
  struct Flow {
    SocketAddress client;
    SocketAddress original;
    common::Clock::MonotonicTime last;
    bool closing = false;
  };
  struct FlowKey {
    SocketAddress client;
    SocketAddress original;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const;
  };
  struct Side {
    Family family;
    std::uint16_t port = 0;  // the listener's
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unordered_map<std::uint16_t, Flow> by_port;
    std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> by_flow;
    std::uint16_t next = 0;
  };

  Side* side_of(IpFamily family);
  void touch(Flow& flow, const packet::FlowPacket& parsed);
  std::optional<std::uint16_t> free_port(Side& side);
  asio::awaitable<void> accept_loop(Side* side);
  void send(std::span<std::uint8_t> packet);

  Context& ctx_;
  Sender send_;
  Accepted accepted_;
  std::array<std::optional<Side>, 2> sides_;  // IPv4, IPv6
  bool stopped_ = false;
};

}  // namespace ovrim::engine
