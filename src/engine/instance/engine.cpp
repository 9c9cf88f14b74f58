/*
 * Brings the built parts up in order, takes them down again, and carries each stream flow in
 * between. A flow enters handle_connection, which asks the router and then rejects it, answers it
 * as DNS, or dials an outbound and relays. TUN flows come through carry_connection, which keeps
 * them listed in carried_ until they end. Closing relies on that list: it ends those connections
 * before the outbounds are cleared.
 */
#include "engine/instance/engine.hpp"

#include <future>
#include <thread>

#include <asio/post.hpp>

#include "engine/dns/transport.hpp"
#include "engine/net/peeking_connection.hpp"
#include "engine/net/relay.hpp"
#include "engine/net/socket_connection.hpp"

namespace ovrim::engine {

Engine::~Engine() { (void)close(); }

asio::awaitable<Status> Engine::start() {
  {
    // The marker lives as long as this block, so a later part that hangs is not reported as
    // waiting for the network.
    WaitMarkers::Scope network(ctx_.wait_markers(), WaitPoint::kNetwork);
    if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kNetwork); !st) co_return st;
  }
  for (const auto& set : rule_sets_->all()) {
    if (auto st = set->start(); !st) co_return std::move(st).error().wrap("rule set " + set->tag());
  }
  for (const auto& inbound : inbounds_) {
    if (auto st = co_await inbound->start(); !st) co_return st;
  }
  for (const auto& out : outbounds_->all()) {
    if (auto st = co_await out->start(); !st) co_return st;
  }
  if (controller_) {
    if (auto st = controller_->start(); !st) co_return st;
  }
  co_return Status();
}

Status Engine::close() {
  // A repeated call returns success even if the first one reported a failure.
  if (closed_) return {};
  closed_ = true;
  Status result;
  if (controller_) controller_->close();
  for (const auto& inbound : inbounds_) {
    // A failure does not stop the closing; result keeps the first one because it is overwritten
    // only while still good.
    if (auto st = inbound->close(); !st && result) result = st;
  }
  close_carried();
  // close also runs after a build that stopped early, so members set late in build may still be
  // null.
  if (outbounds_) {
    for (const auto& out : outbounds_->all()) {
      if (auto st = out->close(); !st && result) result = st;
    }
    outbounds_->clear();
  }
  if (transports_) transports_->clear();
  if (rule_sets_) {
    for (const auto& set : rule_sets_->all()) {
      if (auto st = set->close(); !st && result) result = st;
    }
    rule_sets_->clear();
  }
  return result;
}

// DNS over a stream (RFC 1035 4.2.2): length-framed queries answered one after the other until
// the client ends the stream.
asio::awaitable<Status> Engine::serve_dns(Connection& inbound) {
  for (;;) {
    std::uint8_t length[2];
    auto r = co_await dns::read_exact(inbound, asio::buffer(length));
    // A stream that ends or fails here, even inside the length, counts as the client being done
    // and not as an error.
    if (r.ec) co_return Status();
    // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300.
    std::vector<std::uint8_t> query((std::size_t{length[0]} << 8) | length[1]);
    if (r = co_await dns::read_exact(inbound, asio::buffer(query)); r.ec) co_return Status();
    auto response = co_await dns_->answer_wire(query);
    if (!response) co_return Error::message("not a DNS query");
    std::vector<std::uint8_t> framed(response->size() + 2);
    framed[0] = static_cast<std::uint8_t>(response->size() >> 8);
    framed[1] = static_cast<std::uint8_t>(response->size());
    std::copy(response->begin(), response->end(), framed.begin() + 2);
    if (auto w = co_await inbound.write_all(asio::buffer(framed)); w.ec) {
      co_return Error::from(w.ec, "DNS reply");
    }
  }
}

namespace {

// An address wins over a name. IPv6 gets brackets to keep its colons apart from the port:
// 2001:db8::1 with port 443 gives "[2001:db8::1]:443".
std::string destination_text(const Destination& d) {
  const std::string host = d.ip ? common::format_ip(*d.ip) : d.fqdn;
  const bool v6 = d.ip && d.ip->family == IpFamily::kV6;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(d.port);
}

}  // namespace

// Named, not anonymous: the carrying coroutine's frame holds it.
namespace carried_detail {

// A carried connection's inbound side, known to the engine while it lives.
class CarriedConnection final : public WrappingConnection {
 public:
  CarriedConnection(ConnectionPtr inner, std::set<Connection*>& registry)
      : WrappingConnection(std::move(inner)), registry_(registry) {
    registry_.insert(this);
  }
  // This body runs before the base class releases the inner connection, so the set never lists a
  // half-destroyed wrapper.
  ~CarriedConnection() override { registry_.erase(this); }

 private:
  std::set<Connection*>& registry_;
};

}  // namespace carried_detail

namespace {

using carried_detail::CarriedConnection;

// How long the engine's close waits for the carried connections to wind up once closed.
constexpr int kCarriedWaitRounds = 500;
// 500 rounds of 10 ms bound the sleeping at 5 s.
constexpr auto kCarriedWaitRound = std::chrono::milliseconds(10);

}  // namespace

asio::awaitable<void> Engine::carry_connection(ConnectionPtr inbound, FlowMetadata flow) {
  auto carried = std::make_unique<CarriedConnection>(std::move(inbound), carried_);
  (void)co_await handle_connection(std::move(carried), std::move(flow));
}

void Engine::close_carried() {
  const auto close_all = [this] {
    // Walks a copy, because a wrapper destroyed meanwhile erases itself from carried_.
    const auto all = carried_;
    for (auto* c : all) c->close();
    return carried_.size();
  };
  // Waiting on the runtime's own thread would block the thread that must run the posted task, and
  // a stopped io would not run it, so both cases close without waiting.
  if (ctx_.runtime().in_runtime_thread() || ctx_.io().stopped()) {
    (void)close_all();
    return;
  }
  // Closed on the runtime, then waited for (bounded): the relays end once their sockets fail.
  for (int round = 0; round < kCarriedWaitRounds; ++round) {
    // The posted task uses this local by reference, which holds because get() below blocks until
    // the value is set.
    std::promise<std::size_t> left;
    asio::post(ctx_.io(), [&] { left.set_value(close_all()); });
    if (left.get_future().get() == 0) return;
    std::this_thread::sleep_for(kCarriedWaitRound);
  }
}

asio::awaitable<Status> Engine::handle_connection(ConnectionPtr inbound_conn, FlowMetadata flow) {
  auto inbound = std::make_shared<PeekingConnection>(std::move(inbound_conn));
  flow.sniff_source = inbound;
  auto decision = co_await router_->route(flow);
  // A flow refused or failed here is reset, so its client learns it at once.
  if (!decision) {
    abort_connection(*inbound);
    co_return std::move(decision).error();
  }
  if (decision->type == ActionType::kReject) {
    if (decision->no_drop) {
      abort_connection(*inbound);
    } else {
      inbound->close();
    }
    // A rejection is the decision carried out, so it is reported as success.
    co_return Status();
  }
  if (decision->type == ActionType::kHijackDns) {
    auto st = co_await serve_dns(*inbound);
    inbound->close();
    co_return st;
  }
  auto outbound = outbounds_->find(decision->outbound);
  if (!outbound) {
    abort_connection(*inbound);
    co_return Error::message("no outbound " + decision->outbound);
  }
  auto conn = co_await outbound->dial(flow.network, flow.destination);
  if (!conn) {
    abort_connection(*inbound);
    co_return std::move(conn).error();
  }
  const std::string rule =
      decision->rule ? "rule " + std::to_string(decision->rule->index()) : "final";
  // The traffic entry is opened after a successful dial, so a flow that fails to dial leaves no
  // entry.
  auto tracked = std::make_shared<TrackedConnection>(
      std::move(*conn), traffic_,
      traffic_->open(flow.network == Network::kTcp ? "tcp" : "udp",
                     destination_text(flow.destination), decision->outbound, rule));
  co_await relay(inbound, tracked);
  tracked->close();
  co_return Status();
}

}  // namespace ovrim::engine
