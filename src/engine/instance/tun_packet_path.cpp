/*
 * Sorts the packets read from the TUN and answers the DNS queries among them. A packet is first
 * offered to the flows' carrier, which also opens new TCP and echo flows; a remaining UDP datagram
 * starts a routing decision, and later datagrams of the same flow are held until it is made. The
 * flow is then carried, refused or dropped, or its datagrams are answered as DNS queries. The maps
 * and counts have no lock, since one thread uses them. The coroutines keep the path alive through
 * shared_from_this(), so it must be owned by a shared_ptr.
 */
#include "engine/instance/tun_packet_path.hpp"

#include <algorithm>

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/async.hpp"

namespace ovrim::engine {

// The datagrams of a UDP flow while it is being decided, for a rule that sniffs: the first is all
// there is when the decision starts, so it is given at once; the flow's later datagrams are held
// here until the decision is made, and a sniff that needs more may wait for them.
class DecidingFlow final : public SniffSource {
 public:
  // Starts with one datagram, so front() is valid here and in what take() returns.
  DecidingFlow(const asio::any_io_executor& ex, std::vector<std::uint8_t> first) : signal_(ex) {
    datagrams_.push_back(std::move(first));
  }
  // Gives the first datagram each time, without waiting or moving given_.
  asio::awaitable<std::span<const std::uint8_t>> peek(std::chrono::milliseconds) override {
    co_return datagrams_.front();
  }
  asio::awaitable<std::span<const std::uint8_t>> next_datagram(
      std::chrono::milliseconds timeout) override {
    // given_ is the index of the last datagram given, 0 at first because peek() covers that one.
    // With one datagram held, 0 + 1 >= 1 waits; once hold() adds a second, 1 >= 2 is false and
    // index 1 is given.
    if (given_ + 1 >= datagrams_.size()) {
      signal_.expires_after(timeout);
      (void)co_await signal_.async_wait(kAsTuple);
    }
    if (given_ + 1 >= datagrams_.size()) co_return std::span<const std::uint8_t>{};
    co_return datagrams_[++given_];
  }
  // A later datagram of the flow; false when the flow holds its bound already.
  bool hold(std::span<const std::uint8_t> datagram) {
    // The bound includes the first datagram and those already given to a sniff, as nothing leaves
    // the queue before take().
    if (datagrams_.size() >= kUdpOpeningQueue) return false;
    datagrams_.emplace_back(datagram.begin(), datagram.end());
    signal_.cancel();
    return true;
  }
  // Moves the datagrams out in order of arrival and wakes a wait still pending; the flow is not to
  // be read after this.
  std::vector<std::vector<std::uint8_t>> take() {
    signal_.cancel();
    return {std::make_move_iterator(datagrams_.begin()), std::make_move_iterator(datagrams_.end())};
  }

 private:
  std::deque<std::vector<std::uint8_t>> datagrams_;  // a deque: what was given stays in place
  std::size_t given_ = 0;
  asio::steady_timer signal_;
};

// The counters are loaded one by one, so drops counted meanwhile may or may not be in the sum.
std::uint64_t PacketCounters::total_drops() const {
  std::uint64_t sum = 0;
  for (const auto& d : drops_) sum += d.load();
  return sum;
}

std::size_t client_udp_size(const dns::Message& query) {
  for (const auto& r : query.additional) {
    // An OPT record carries the sender's UDP payload size in its class field: 1232 gives 1232,
    // while 100 is raised to 512.
    if (r.type == dns::kTypeOpt) return std::max<std::size_t>(kClassicUdpSize, r.klass);
  }
  return kClassicUdpSize;
}

std::optional<std::vector<std::uint8_t>> fit_dns_answer(const dns::Message& answer,
                                                        std::size_t limit) {
  auto whole = dns::build(answer);
  // An answer that cannot be built takes the same way as one that is too long: the shortened form
  // is tried.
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

// Coroutines under way are not cancelled; they check stopped_ after their waits and before they
// send.
void TunPacketPath::stop() {
  stopped_ = true;
  if (flows_) flows_->stop();
}

void TunPacketPath::handle(std::span<const std::uint8_t> packet) {
  // The copy is needed because handling may rewrite the packet; the next call overwrites it.
  scratch_.assign(packet.begin(), packet.end());
  handle_in_place(scratch_);
}

void TunPacketPath::handle_in_place(std::span<std::uint8_t> packet) {
  if (stopped_) return;
  if (flows_) {
    if (const auto flow = packet::parse_flow_packet(packet)) {
      // Only TCP and ICMP packets that are not taken open a flow directly. UDP goes on to be
      // routed below, as does anything parse_flow_packet() cannot read, which then gets its drop
      // reason from the UDP parser.
      if (flows_->take(packet, *flow)) return;
      if (flow->network == Network::kTcp) {
        flows_->open_tcp(packet, *flow);
        return;
      }
      if (flow->network == Network::kIcmp) {
        flows_->open_echo(packet, *flow);
        return;
      }
    }
  }
  const auto parsed = packet::parse_udp_packet(packet);
  if (!parsed.datagram) {
    counters_.count(parsed.drop);
    return;
  }
  // A later datagram of a flow still being decided waits for the decision with the first.
  if (const auto it = deciding_.find({parsed.datagram->source, parsed.datagram->destination});
      it != deciding_.end()) {
    if (!it->second->hold(parsed.datagram->payload)) counters_.count(packet::Drop::kBusy);
    return;
  }
  // Checked after the lookup above, so a flow already being decided can still add datagrams when
  // the limit is reached.
  if (pending_ >= kMaxPendingQueries) {
    counters_.count(packet::Drop::kBusy);
    return;
  }
  ++pending_;
  auto d = *parsed.datagram;
  // The read buffer is reused for the next packet: the flow keeps its own copy.
  auto deciding = std::make_shared<DecidingFlow>(
      ctx_.io().get_executor(), std::vector<std::uint8_t>(d.payload.begin(), d.payload.end()));
  // The span points into the reused buffer; from here on d only carries the two ends.
  d.payload = {};
  // Entered before the coroutine is spawned, because decide() removes the entry again.
  deciding_[{d.source, d.destination}] = deciding;
  asio::co_spawn(ctx_.io(), decide(d, std::move(deciding)), asio::detached);
}

asio::awaitable<void> TunPacketPath::decide(packet::UdpDatagram d,
                                            std::shared_ptr<DecidingFlow> deciding) {
  auto self = shared_from_this();
  PendingDone done{pending_};
  FlowMetadata flow;
  flow.network = Network::kUdp;
  flow.source = d.source;
  flow.destination = Destination::address(d.destination.ip, d.destination.port);
  flow.inbound = tag_;
  flow.sniff_source = deciding;
  auto decision = co_await router_->route(flow);
  flow.sniff_source.reset();
  // There is no suspension between taking the datagrams and erasing the entry, so on the single
  // thread no datagram can be held in between and lost.
  auto datagrams = deciding->take();
  if (const auto it = deciding_.find({d.source, d.destination});
      it != deciding_.end() && it->second == deciding) {
    deciding_.erase(it);
  }
  if (decision && decision->type == ActionType::kRoute && flows_ && !stopped_) {
    // A hook may have sent the flow elsewhere (a site's IPv4 peer); answers still come from the
    // address the client wrote to.
    std::optional<Destination> dial;
    if (flow.route_original_destination) dial = flow.destination;
    co_await flows_->open_udp(decision->outbound, d.source, d.destination, std::move(datagrams),
                              std::move(dial));
    co_return;
  }
  const auto& first = datagrams.front();
  // A failed decision is refused as host unreachable, a reject as port unreachable and only with
  // no_drop. Both also count as not hijacked, beside the flows' own count.
  if (!decision || decision->type != ActionType::kHijackDns) {
    if (!decision && flows_ && !stopped_) {
      flows_->count(FlowDrop::kNoOutbound);
      flows_->refuse_udp(d.source, d.destination, first, packet::Unreachable::kHost);
    }
    if (decision && decision->type == ActionType::kReject && flows_) {
      flows_->count(FlowDrop::kRejected);
      if (decision->no_drop && !stopped_) {
        flows_->refuse_udp(d.source, d.destination, first, packet::Unreachable::kPort);
      }
    }
    counters_.count(packet::Drop::kNotHijacked);
    co_return;
  }
  // Every query held while the flow was decided is answered on its own.
  for (std::size_t i = 1; i < datagrams.size(); ++i) {
    ++pending_;
    asio::co_spawn(ctx_.io(), answer_held(d, std::move(datagrams[i])), asio::detached);
  }
  co_await answer(d, std::move(datagrams.front()));
}

asio::awaitable<void> TunPacketPath::answer_held(packet::UdpDatagram d,
                                                 std::vector<std::uint8_t> payload) {
  // answer() takes no reference of its own; its callers keep the path alive across its wait.
  auto self = shared_from_this();
  PendingDone done{pending_};
  co_await answer(d, std::move(payload));
}

asio::awaitable<void> TunPacketPath::answer(packet::UdpDatagram d,
                                            std::vector<std::uint8_t> payload) {
  auto query = dns::parse(payload);
  // Only standard queries, opcode 0, with exactly one question go on; others are dropped without a
  // reply.
  if (!query || query->response || query->opcode != 0) {
    counters_.count(packet::Drop::kNotDnsQuery);
    co_return;
  }
  if (query->questions.size() != 1) {
    counters_.count(packet::Drop::kQuestionCount);
    co_return;
  }
  const dns::Message reply = co_await dns_->answer(*query);
  // The path may have been stopped while the answer was awaited.
  if (stopped_) co_return;
  // The comparison keeps the unsigned subtraction from wrapping. With an overhead of 28, an MTU of
  // 1500 leaves 1472, and a client size of 1232 then sets the limit.
  const std::size_t link_room = mtu_ > packet::udp_overhead(d.destination.ip.family)
                                    ? mtu_ - packet::udp_overhead(d.destination.ip.family)
                                    : 0;
  auto wire = fit_dns_answer(reply, std::min(link_room, client_udp_size(*query)));
  if (!wire) {
    counters_.count(packet::Drop::kTooLarge);
    co_return;
  }
  std::vector<std::uint8_t> out;
  // The ends are swapped, so the reply comes from the address the query was sent to.
  packet::build_udp_packet(d.destination, d.source, *wire, out);
  if (send_(out) != 0) {
    counters_.count(packet::Drop::kSendFailed);
    co_return;
  }
  counters_.answered();
}

}  // namespace ovrim::engine
