/*
 * Lets packets pass between a TUN and its tunnels only when a hash map, guarded by one mutex,
 * holds their flow. Both directions build the same key: from_tun() takes the source port as the
 * TUN's side, to_tun() the destination port, and each renews the flow's time. Nothing expires by
 * itself: an idle flow still matches and takes up room until expire() is called.
 */
#include "engine/net/packet_flows.hpp"

namespace ovrim::engine {

namespace {
// attach() must be given its addresses in this order, IPv4 first.
std::size_t slot(IpFamily f) { return f == IpFamily::kV4 ? 0 : 1; }
}  // namespace

// The order of the ends matters: swapping a and b generally gives another hash.
std::size_t hash_ends(const SocketAddress& a, const SocketAddress& b) {
  std::size_t h = 0;
  for (const auto* end : {&a, &b}) {
    for (const auto byte : end->ip.octets()) h = h * 131 + byte;
    h = h * 65599 + end->port;
  }
  return h;
}

std::size_t PacketFlowKeyHash::operator()(const PacketFlowKey& k) const {
  // The port fills the low 16 bits and the network sits above them, so the two cannot overlap.
  std::size_t h =
      std::hash<std::uint32_t>{}((static_cast<std::uint32_t>(k.network) << 16) | k.tun_port);
  for (const auto b : k.remote.ip.octets()) h = h * 131 + b;
  return h * 65599 + k.remote.port;
}

void PacketFlows::attach(std::string interface_name,
                         std::array<std::optional<IpAddress>, 2> addresses, Writer write) {
  std::lock_guard lock(mu_);
  interface_name_ = std::move(interface_name);
  addresses_ = addresses;
  // Shared, so that to_tun() can keep the writer alive while it writes, even if detach() runs
  // meanwhile.
  write_ = std::make_shared<const Writer>(std::move(write));
}

void PacketFlows::detach() {
  std::unordered_map<PacketFlowKey, Flow, PacketFlowKeyHash> gone;
  std::shared_ptr<const Writer> writer;
  {
    std::lock_guard lock(mu_);
    write_.swap(writer);
    flows_.swap(gone);
    addresses_ = {};
  }
  // The tunnels and the writer are let go outside the lock.
}

bool PacketFlows::attached() const {
  std::lock_guard lock(mu_);
  return write_ != nullptr;
}

std::string PacketFlows::interface_name() const {
  std::lock_guard lock(mu_);
  return interface_name_;
}

std::optional<IpAddress> PacketFlows::tun_address(IpFamily family) const {
  std::lock_guard lock(mu_);
  return addresses_[slot(family)];
}

bool PacketFlows::open(const PacketFlowKey& key, std::shared_ptr<PacketTunnel> tunnel) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    // Only a new key is held to the bound; a known one can be renewed in a full table.
    if (flows_.size() >= kMaxPacketFlows) return false;
    it = flows_.emplace(key, Flow{}).first;
  }
  // Renewing also replaces the tunnel and clears closing.
  it->second = Flow{std::move(tunnel), clock_->monotonic_now(), false};
  return true;
}

void PacketFlows::release(const PacketFlowKey& key) {
  std::lock_guard lock(mu_);
  const auto it = flows_.find(key);
  if (it == flows_.end()) return;
  // The entry stays and still passes packets. The mark shortens the wait for TCP only; expired()
  // ignores it for UDP and echo flows.
  it->second.closing = true;
  it->second.last = clock_->monotonic_now();
}

// The caller must hold mu_.
void PacketFlows::touch(Flow& flow, const packet::FlowPacket& parsed) {
  flow.last = clock_->monotonic_now();
  if (parsed.ends()) flow.closing = true;
}

std::shared_ptr<PacketTunnel> PacketFlows::from_tun(const packet::FlowPacket& parsed) {
  std::lock_guard lock(mu_);
  const auto it = flows_.find({parsed.network, parsed.source.port, parsed.destination});
  if (it == flows_.end()) return nullptr;
  // A new connection on the ports of one that ended starts afresh.
  if (parsed.opens()) it->second.closing = false;
  touch(it->second, parsed);
  return it->second.tunnel;
}

bool PacketFlows::to_tun(std::span<const std::uint8_t> packet) {
  const auto parsed = packet::parse_flow_packet(packet);
  if (!parsed) return false;
  std::shared_ptr<const Writer> writer;
  {
    std::lock_guard lock(mu_);
    // A family without an address holds nullopt, which equals no address, so its packets are
    // refused.
    if (!write_ || parsed->destination.ip != addresses_[slot(parsed->destination.ip.family)]) {
      return false;
    }
    const auto it = flows_.find({parsed->network, parsed->destination.port, parsed->source});
    if (it == flows_.end()) return false;
    touch(it->second, *parsed);
    writer = write_;
  }
  // Written after the lock is released, so a slow writer does not block other threads.
  return (*writer)(packet) == 0;
}

// Limits are inclusive: a closing TCP flow goes at exactly 10 seconds idle.
bool PacketFlows::expired(const PacketFlowKey& key, const Flow& flow,
                          common::Clock::MonotonicTime now) const {
  const auto idle = now - flow.last;
  if (key.network == Network::kUdp) return idle >= kUdpFlowIdle;
  if (key.network == Network::kIcmp) return idle >= kEchoFlowIdle;
  return idle >= (flow.closing ? std::chrono::nanoseconds(kTcpClosingLinger)
                               : std::chrono::nanoseconds(kTcpFlowIdle));
}

std::size_t PacketFlows::expire() {
  // Declared before the lock, so it is destroyed after the unlock and the last reference to a
  // tunnel is not dropped under mu_.
  std::vector<std::shared_ptr<PacketTunnel>> gone;
  std::lock_guard lock(mu_);
  const auto now = clock_->monotonic_now();
  std::size_t n = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (expired(it->first, it->second, now)) {
      gone.push_back(std::move(it->second.tunnel));
      it = flows_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

std::size_t PacketFlows::size() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

}  // namespace ovrim::engine
