#pragma once
// What the TUN inbound does with the packets it reads. UDP datagrams that the router hands to the
// DNS router (its hijack-dns action) are answered: the query is answered by the DNS router, the
// answer is fitted to what the client and the link can take (truncated the DNS way, with the TC
// flag, when it does not fit) and written back as a packet from the address the query went to.
// Other TCP and UDP flows go to the flows' carrier (TunFlows) when the path has one; without
// one, and for what neither takes, packets are dropped and counted by reason.
//
// Used on the runtime's thread only; the counters may be read from anywhere.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "engine/core/context.hpp"
#include "engine/core/router.hpp"
#include "engine/dns/dns_router.hpp"
#include "engine/instance/tun_flows.hpp"
#include "engine/packet/ip_packet.hpp"

namespace ovrim::engine {

// Queries waiting for their answers at once; more are dropped ("busy").
inline constexpr std::size_t kMaxPendingQueries = 1024;
// A UDP answer without EDNS may hold this many bytes (RFC 1035 4.2.1).
inline constexpr std::size_t kClassicUdpSize = 512;

class PacketCounters {
 public:
  void count(packet::Drop d) { drops_[static_cast<std::size_t>(d)].fetch_add(1); }
  void answered() { answered_.fetch_add(1); }
  std::uint64_t drops(packet::Drop d) const { return drops_[static_cast<std::size_t>(d)].load(); }
  std::uint64_t total_drops() const;
  std::uint64_t answers() const { return answered_.load(); }

 private:
  std::array<std::atomic<std::uint64_t>, packet::kDropKinds> drops_{};
  std::atomic<std::uint64_t> answered_{0};
};

class DecidingFlow;

class TunPacketPath : public std::enable_shared_from_this<TunPacketPath> {
 public:
  // Writes one packet to the device: 0 or the system's error number.
  using Sender = std::function<int(std::span<const std::uint8_t>)>;

  TunPacketPath(Context& ctx, std::shared_ptr<const Router> router,
                std::shared_ptr<dns::DnsRouter> dns, std::uint32_t mtu, std::string inbound_tag,
                Sender send, std::shared_ptr<TunFlows> flows = nullptr);

  // Takes one packet read from the device; its answer, if any, is written later.
  void handle(std::span<const std::uint8_t> packet);
  // The same for a packet in a buffer the path may change (a flow's packet is rewritten in place).
  void handle_in_place(std::span<std::uint8_t> packet);
  // Writes nothing more; answers still under way are dropped.
  void stop();

  const PacketCounters& counters() const { return counters_; }
  const TunFlows* flows() const { return flows_.get(); }
  std::size_t pending() const { return pending_; }

 private:
  struct PendingDone {
    std::size_t& pending;
    ~PendingDone() { --pending; }
  };
  // Routes a UDP flow on its first datagram, then carries or answers what it held meanwhile.
  asio::awaitable<void> decide(packet::UdpDatagram datagram, std::shared_ptr<DecidingFlow> flow);
  // Answers one DNS query of a hijacked flow.
  asio::awaitable<void> answer(packet::UdpDatagram datagram, std::vector<std::uint8_t> payload);
  asio::awaitable<void> answer_held(packet::UdpDatagram datagram,
                                    std::vector<std::uint8_t> payload);

  Context& ctx_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<dns::DnsRouter> dns_;
  std::uint32_t mtu_;
  std::string tag_;
  Sender send_;
  std::shared_ptr<TunFlows> flows_;
  std::vector<std::uint8_t> scratch_;
  PacketCounters counters_;
  std::size_t pending_ = 0;
  // UDP flows whose route is being decided, holding their later datagrams.
  std::unordered_map<UdpEnds, std::shared_ptr<DecidingFlow>, UdpEndsHash> deciding_;
  bool stopped_ = false;
};

// The answer's wire form within `limit` bytes: whole when it fits, else only its header and
// question with the TC flag set (and its EDNS record, when it has one); nullopt when not even that
// fits.
std::optional<std::vector<std::uint8_t>> fit_dns_answer(const dns::Message& answer,
                                                        std::size_t limit);
// The largest UDP answer the query's sender takes: its EDNS payload size, at least 512 bytes.
std::size_t client_udp_size(const dns::Message& query);

}  // namespace ovrim::engine
