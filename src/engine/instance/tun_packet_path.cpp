#include "engine/instance/tun_packet_path.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace ovrim::engine {

namespace {

// The first datagram of a UDP flow, for a rule that sniffs: when the flow is decided it is all
// there is to look at, so it is given at once.
class FirstDatagram final : public SniffSource {
 public:
  explicit FirstDatagram(std::span<const std::uint8_t> datagram) : datagram_(datagram) {}
  asio::awaitable<std::span<const std::uint8_t>> peek(std::chrono::milliseconds) override {
    co_return datagram_;
  }

 private:
  std::span<const std::uint8_t> datagram_;
};

}  // namespace

std::uint64_t PacketCounters::total_drops() const {
  std::uint64_t sum = 0;
  for (const auto& d : drops_) sum += d.load();
  return sum;
}

std::size_t client_udp_size(const dns::Message& query) {
  for (const auto& r : query.additional) {
    if (r.type == dns::kTypeOpt) return std::max<std::size_t>(kClassicUdpSize, r.klass);
  }
  return kClassicUdpSize;
}

std::optional<std::vector<std::uint8_t>> fit_dns_answer(const dns::Message& answer,
                                                        std::size_t limit) {
  auto whole = dns::build(answer);
  if (whole && whole->size() <= limit) return std::move(*whole);
  dns::Message cut;
  cut.id = answer.id;
  cut.response = true;
  cut.opcode = answer.opcode;
  cut.authoritative = answer.authoritative;
  cut.truncated = true;
  cut.recursion_desired = answer.recursion_desired;
  cut.recursion_available = answer.recursion_available;
  cut.rcode = answer.rcode;
  cut.questions = answer.questions;
  for (const auto& r : answer.additional) {
    if (r.type == dns::kTypeOpt) cut.additional.push_back(r);
  }
  auto small = dns::build(cut);
  if (small && small->size() <= limit) return std::move(*small);
  return std::nullopt;
}

TunPacketPath::TunPacketPath(Context& ctx, std::shared_ptr<const Router> router,
                             std::shared_ptr<dns::DnsRouter> dns, std::uint32_t mtu,
                             std::string inbound_tag, Sender send, std::shared_ptr<TunFlows> flows)
    : ctx_(ctx),
      router_(std::move(router)),
      dns_(std::move(dns)),
      mtu_(mtu),
      tag_(std::move(inbound_tag)),
      send_(std::move(send)),
      flows_(std::move(flows)) {}

void TunPacketPath::stop() {
  stopped_ = true;
  if (flows_) flows_->stop();
}

void TunPacketPath::handle(std::span<const std::uint8_t> packet) {
  scratch_.assign(packet.begin(), packet.end());
  handle_in_place(scratch_);
}

void TunPacketPath::handle_in_place(std::span<std::uint8_t> packet) {
  if (stopped_) return;
  if (flows_) {
    if (const auto flow = packet::parse_flow_packet(packet)) {
      if (flows_->take(packet, *flow)) return;
      if (flow->network == Network::kTcp) {
        flows_->open_tcp(packet, *flow);
        return;
      }
    }
  }
  const auto parsed = packet::parse_udp_packet(packet);
  if (!parsed.datagram) {
    counters_.count(parsed.drop);
    return;
  }
  if (pending_ >= kMaxPendingQueries) {
    counters_.count(packet::Drop::kBusy);
    return;
  }
  ++pending_;
  auto d = *parsed.datagram;
  // The read buffer is reused for the next packet: the answer keeps its own copy.
  std::vector<std::uint8_t> payload(d.payload.begin(), d.payload.end());
  d.payload = {};
  asio::co_spawn(ctx_.io(), answer(d, std::move(payload)), asio::detached);
}

asio::awaitable<void> TunPacketPath::answer(packet::UdpDatagram d,
                                            std::vector<std::uint8_t> payload) {
  auto self = shared_from_this();
  struct Done {
    std::size_t& pending;
    ~Done() { --pending; }
  } done{pending_};
  FlowMetadata flow;
  flow.network = Network::kUdp;
  flow.source = d.source;
  flow.destination = Destination::address(d.destination.ip, d.destination.port);
  flow.inbound = tag_;
  flow.sniff_source = std::make_shared<FirstDatagram>(payload);
  auto decision = co_await router_->route(flow);
  flow.sniff_source.reset();
  if (decision && decision->type == ActionType::kRoute && flows_ && !stopped_) {
    // A hook may have sent the flow elsewhere (a site's IPv4 peer); answers still come from the
    // address the client wrote to.
    std::optional<Destination> dial;
    if (flow.route_original_destination) dial = flow.destination;
    co_await flows_->open_udp(decision->outbound, d.source, d.destination, std::move(payload),
                              std::move(dial));
    co_return;
  }
  if (!decision || decision->type != ActionType::kHijackDns) {
    if (!decision && flows_ && !stopped_) {
      flows_->count(FlowDrop::kNoOutbound);
      flows_->refuse_udp(d.source, d.destination, payload, packet::Unreachable::kHost);
    }
    if (decision && decision->type == ActionType::kReject && flows_) {
      flows_->count(FlowDrop::kRejected);
      if (decision->no_drop && !stopped_) {
        flows_->refuse_udp(d.source, d.destination, payload, packet::Unreachable::kPort);
      }
    }
    counters_.count(packet::Drop::kNotHijacked);
    co_return;
  }
  auto query = dns::parse(payload);
  if (!query || query->response || query->opcode != 0) {
    counters_.count(packet::Drop::kNotDnsQuery);
    co_return;
  }
  if (query->questions.size() != 1) {
    counters_.count(packet::Drop::kQuestionCount);
    co_return;
  }
  const dns::Message reply = co_await dns_->answer(*query);
  if (stopped_) co_return;
  const std::size_t link_room = mtu_ > packet::udp_overhead(d.destination.ip.family)
                                    ? mtu_ - packet::udp_overhead(d.destination.ip.family)
                                    : 0;
  auto wire = fit_dns_answer(reply, std::min(link_room, client_udp_size(*query)));
  if (!wire) {
    counters_.count(packet::Drop::kTooLarge);
    co_return;
  }
  std::vector<std::uint8_t> out;
  packet::build_udp_packet(d.destination, d.source, *wire, out);
  if (send_(out) != 0) {
    counters_.count(packet::Drop::kSendFailed);
    co_return;
  }
  counters_.answered();
}

}  // namespace ovrim::engine
