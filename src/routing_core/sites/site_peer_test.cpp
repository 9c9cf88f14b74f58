/*
 * Drives IPv6 flows of listed sites through the router and through the peer preparation alone,
 * with DNS answers from a table and time moved by the test. The fixture builds two rule sets over
 * one file, starts them, and then compiles the same rule twice: by itself and inside a router.
 * Rule files and table entries must therefore be written before build_sets is called. Lookups run
 * on the runtime and come back as futures, so a test can release names, rewrite the file or move
 * the clock while one is still pending.
 */
#include "routing_core/sites/site_peer.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "engine/core/router.hpp"
#include "routing_core/sites/site_worker_fixture.hpp"

namespace ovrim::routing_core {
namespace {

using namespace std::chrono_literals;
namespace dns = engine::dns;
using engine::FlowMetadata;
using test::FakeName;

constexpr const char* kSiteV6 = "2606:2800:220:1::1";
constexpr const char* kSiteV4 = "93.184.216.34";

// A result the future of a spawned task can hold (it must be default-constructible).
template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
  // The awaited value becomes a filled optional, so readers of the future can dereference it
  // unchecked; an exception would be thrown by get() instead.
  co_return co_await std::move(task);
}

engine::RouteRuleOptions item(std::function<void(engine::RouteRuleOptions&)> fill) {
  engine::RouteRuleOptions o;
  fill(o);
  return o;
}

// The route of IPv6 flows of listed sites to the IPv4-only physical path, as the service writes
// it, followed by a plain route for everything else.
engine::RouteOptions site_routes() {
  engine::RouteRuleOptions sites;
  // Each condition is a nested rule of its own, so "and" needs all five to match; one that fails
  // sends the flow on to the final outbound.
  sites.logical = true;
  sites.mode = "and";
  sites.rules = {
      item([](auto& o) { o.ip_version = 6; }),
      item([](auto& o) {
        o.port = {80, 443};
      }),
      item([](auto& o) {
        o.protocol = {"http", "tls", "quic"};
      }),
      item([](auto& o) { o.rule_set = {"site-candidates"}; }),
      item([](auto& o) { o.rule_set = {"sites"}; }),
  };
  sites.action.action = "route";
  sites.action.outbound = std::string(kSitePeerOutbound);
  engine::RouteOptions route;
  route.rules.push_back(sites);
  route.final_outbound = "vpn";
  return route;
}

class SitePeer : public test::SiteWorkerFixture {
 protected:
  // The candidates built through the registry with the installed factory, beside the engine's
  // own name set over the same file; both started.
  void build_sets() {
    // Must run first: the registry needs the installed factory to create the candidates, and the
    // hooks found in the context below are dereferenced without a check.
    install_site_candidates(ctx_);
    auto registry = ctx_.ensure<engine::RuleSetRegistry>();
    engine::RuleSetOptions o;
    o.type = "local";
    o.format = "source";
    o.path = folder_.path();
    o.tag = "site-candidates";
    auto made = registry->create(ctx_, o);
    ASSERT_TRUE(made) << made.error().text();
    // The cast fails if the registry made some other kind of set, so it also proves that the
    // installed factory was used.
    set_ = std::dynamic_pointer_cast<SiteCandidates>(*made);
    ASSERT_TRUE(set_);
    ASSERT_TRUE(registry->add(*made));
    // Only the tag changes; the path stays, so one write to the folder is seen by both sets.
    o.tag = "sites";
    auto names = engine::LocalRuleSet::create(ctx_, o);
    ASSERT_TRUE(names);
    names_ = *names;
    ASSERT_TRUE(registry->add(names_));
    ASSERT_TRUE(runtime_.run(start_both(set_, names_)));
    rest_after(1);
    // The rule names both tags, so it is compiled after both sets are in the registry. This copy
    // is what prepare() passes on directly, without the router.
    auto rule = engine::RouteRule::compile(site_routes().rules[0], *registry, 0);
    ASSERT_TRUE(rule);
    rule_ = std::move(*rule);
    auto router =
        engine::Router::create(site_routes(), *registry, ctx_.find<engine::RouteHooks>()->hooks);
    ASSERT_TRUE(router);
    router_ = std::move(*router);
  }
  static asio::awaitable<engine::Status> start_both(std::shared_ptr<SiteCandidates> a,
                                                    std::shared_ptr<engine::LocalRuleSet> b) {
    if (auto st = a->start(); !st) co_return st;
    co_return b->start();
  }
  void TearDown() override {
    // A failed assertion in build_sets returns early and can leave names_ null.
    if (names_) (void)names_->close();
    test::SiteWorkerFixture::TearDown();
  }
  void list_example() {
    folder_.write_rules({}, {"example.com"});
    dns_->set("www.example.com", FakeName{{kSiteV4, "8.8.8.8"}, {kSiteV6}});
  }

  // An IPv6 flow as the router sees it after a TLS sniff.
  static FlowMetadata flow(const char* destination = kSiteV6, std::uint16_t port = 443) {
    FlowMetadata f;
    f.destination = engine::Destination::address(*common::parse_ip(destination), port);
    f.sniffers = {"tls", "http", "quic"};
    f.protocol = "tls";
    f.domain = "www.example.com";
    return f;
  }

  // `prepare_site_peer` run on the runtime (started there, awaited here).
  std::future<std::optional<engine::Outcome<bool>>> prepare(FlowMetadata& f) {
    // The task holds a reference to the flow and may write to it on the runtime's thread, so the
    // caller keeps the flow alive and leaves it alone until the future is ready.
    return asio::co_spawn(runtime_.io(), held(prepare_site_peer(ctx_, f, *rule_)),
                          asio::use_future);
  }
  std::string outcome(std::future<std::optional<engine::Outcome<bool>>> pending) {
    // This limit is real time, not the test's clock, so a stuck task becomes a failed comparison
    // instead of a hang.
    if (pending.wait_for(20s) != std::future_status::ready) return "still waiting";
    auto r = *pending.get();
    if (!r) return "error: " + r.error().text();
    return *r ? "ready" : "not ready";
  }

  std::future<std::optional<engine::Outcome<engine::IpAddress>>> peer(
      const std::string& host, std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed here from the test's clock, before the task starts. The default of 10
    // s lies beyond the 2 s after which the lookup itself gives up.
    return asio::co_spawn(runtime_.io(),
                          held(set_->site_ipv4_peer(host, clock_.monotonic_now() + limit)),
                          asio::use_future);
  }
  // Taken by reference because callers keep these futures in a vector; get() empties a future, so
  // each can be read only once.
  static std::string text(std::future<std::optional<engine::Outcome<engine::IpAddress>>>& pending) {
    if (pending.wait_for(20s) != std::future_status::ready) return "still waiting";
    auto r = *pending.get();
    return r ? common::format_ip(*r) : "error: " + r.error().text();
  }

  std::shared_ptr<engine::LocalRuleSet> names_;
  std::unique_ptr<engine::RouteRule> rule_;
  std::unique_ptr<engine::Router> router_;
};

TEST_F(SitePeer, RouterSendsAnIpv6SiteFlowToItsIpv4Peer) {
  list_example();
  build_sets();
  auto f = flow();
  auto decision = runtime_.run(router_->route(f));
  ASSERT_TRUE(decision) << decision.error().text();
  EXPECT_EQ(decision->outbound, kSitePeerOutbound);
  ASSERT_TRUE(f.destination.ip);
  EXPECT_EQ(common::format_ip(*f.destination.ip), kSiteV4);
  EXPECT_EQ(f.destination.port, 443);
  EXPECT_TRUE(f.destination.fqdn.empty());
  // The old destination must survive the rewrite, since the flow's own destination no longer shows
  // that it began as IPv6.
  ASSERT_TRUE(f.route_original_destination && f.route_original_destination->ip);
  EXPECT_EQ(common::format_ip(*f.route_original_destination->ip), kSiteV6);

  // On another port the rule is skipped and the flow keeps its own destination.
  auto other = flow(kSiteV6, 8443);
  decision = runtime_.run(router_->route(other));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->outbound, "vpn");
  EXPECT_EQ(common::format_ip(*other.destination.ip), kSiteV6);
}

// Questions caused by building the sets are drained first, so the empty list after the loop shows
// that none of the nine cases reached DNS.
TEST_F(SitePeer, FlowsThatCannotHaveAPeerAreNotReadyWithoutAnyLookup) {
  list_example();
  build_sets();
  (void)new_questions();
  struct Case {
    const char* what;
    std::function<void(FlowMetadata&)> change;
  };
  // Each entry spoils one property of a flow that would otherwise be ready. The mapped address is
  // written in IPv6 form but counts as IPv4.
  const std::vector<Case> cases = {
      {"IPv4 destination", [](FlowMetadata& f) { f = flow(kSiteV4); }},
      {"IPv4-mapped destination", [](FlowMetadata& f) { f = flow("::ffff:93.184.216.34"); }},
      {"port 8443", [](FlowMetadata& f) { f = flow(kSiteV6, 8443); }},
      {"never sniffed", [](FlowMetadata& f) { f.sniffers.clear(); }},
      {"sniff failed", [](FlowMetadata& f) { f.sniff_error = true; }},
      {"other protocol", [](FlowMetadata& f) { f.protocol = "bittorrent"; }},
      {"single-label name", [](FlowMetadata& f) { f.domain = "localhost"; }},
      {"address as name", [](FlowMetadata& f) { f.domain = "192.0.2.1"; }},
      {"bad label", [](FlowMetadata& f) { f.domain = "www.exa_mple.com"; }},
  };
  for (const auto& c : cases) {
    auto f = flow();
    c.change(f);
    // Copied before the call to show that "not ready" leaves the flow exactly as it was, with no
    // route original set.
    const auto before = f.destination;
    EXPECT_EQ(outcome(prepare(f)), "not ready") << c.what;
    EXPECT_TRUE(f.destination.ip == before.ip && f.destination.port == before.port) << c.what;
    EXPECT_FALSE(f.route_original_destination) << c.what;
  }
  EXPECT_TRUE(new_questions().empty());

  // A sniffed name in another case and with a final dot is the same host.
  auto f = flow(kSiteV6, 80);
  f.domain = "WWW.Example.COM.";
  f.protocol = "http";
  EXPECT_EQ(outcome(prepare(f)), "ready");
  EXPECT_EQ(common::format_ip(*f.destination.ip), kSiteV4);
}

TEST_F(SitePeer, LookupErrorsFailTheFlow) {
  folder_.write_rules({"v6only.example.com", "private.example.com", "broken.example.com"});
  dns_->set("v6only.example.com", FakeName{{}, {kSiteV6}});
  dns_->set("private.example.com", FakeName{{"10.0.0.1"}, {kSiteV6}});
  // This name answers normally while the sets are built and starts failing only afterwards, so the
  // error seen in the loop comes from the peer lookup and not from the first resolution.
  dns_->set("broken.example.com", FakeName{{}, {kSiteV6}});
  build_sets();
  dns_->set("broken.example.com", FakeName{{}, {}, dns::kRcodeServFail});
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"v6only.example.com", "error: listed hostname has no public IPv4 peer"},
      {"private.example.com", "error: listed hostname has no public IPv4 peer"},
      {"broken.example.com", "error: Sites resolver unavailable"},
  };
  for (const auto& [host, expected] : cases) {
    auto f = flow();
    f.domain = host;
    EXPECT_EQ(outcome(prepare(f)), expected) << host;
    EXPECT_EQ(common::format_ip(*f.destination.ip), kSiteV6) << host;
    // Through the router the error fails the flow.
    auto routed = flow();
    routed.domain = host;
    auto decision = runtime_.run(router_->route(routed));
    ASSERT_FALSE(decision) << host;
    // Drops the seven characters of "error: " that outcome() puts in front, leaving the bare text
    // the router reports.
    EXPECT_EQ(decision.error().text(), std::string(expected).substr(7)) << host;
  }
}

TEST_F(SitePeer, WithoutTheCandidateSetTheFlowFails) {
  list_example();
  build_sets();
  // This context shares the runtime and clock but holds no candidate set. The rule still refers to
  // the full registry, so the error shows that the set is looked up in the context passed in.
  engine::Context bare(runtime_, clock_);
  auto f = flow();
  auto r = runtime_.run(prepare_site_peer(bare, f, *rule_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Sites candidate resolver unavailable");
}

TEST_F(SitePeer, ASiteRemovedDuringTheLookupIsNotReady) {
  list_example();
  build_sets();
  // Held only after build_sets, because a name held earlier would also stall the queries made
  // while the sets start.
  hold("www.example.com");
  auto f = flow();
  auto pending = prepare(f);
  // The query must be in flight before the file changes; otherwise the name could be gone before
  // the lookup begins and the check after it would go untested.
  ASSERT_TRUE(test::eventually([&] { return dns_->waiting() == 1; }));
  folder_.write_rules({"other.example.org"});
  ASSERT_TRUE(test::eventually([&] { return set_->epoch() == 1; }));
  // The answer is a good one, so only the name's removal can explain "not ready". Replacing the
  // entry also clears its hold, but the waiting query looks again only when release pokes it.
  dns_->set("www.example.com", FakeName{{kSiteV4}, {kSiteV6}});
  dns_->release("www.example.com");
  EXPECT_EQ(outcome(std::move(pending)), "not ready");
  EXPECT_EQ(common::format_ip(*f.destination.ip), kSiteV6);
  EXPECT_FALSE(f.route_original_destination);
}

TEST_F(SitePeer, LookupsAreSharedPerHostAndLimitedToFourAtOnce) {
  folder_.write_rules({});
  build_sets();
  std::vector<std::string> hosts;
  for (int i = 1; i <= 5; ++i) {
    hosts.push_back(std::string("h").append(std::to_string(i)) + ".example.com");
    hold(hosts.back());
  }
  std::vector<std::future<std::optional<engine::Outcome<engine::IpAddress>>>> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(peer(hosts[i]));
    // Waiting for each query before starting the next fixes the order of the questions compared
    // below.
    ASSERT_TRUE(test::eventually([&] { return dns_->waiting() == std::size_t(i + 1); }));
  }
  // The first host already has a lookup running, so this call joins it and takes no slot, while
  // the fifth host needs a new one and is refused at once.
  auto joined = peer(hosts[0]);
  auto fifth = peer(hosts[4]);
  EXPECT_EQ(text(fifth), "error: Sites IPv4 lookup busy");

  // The first answer is private and is passed over; of the two public ones that follow, the
  // earlier is taken.
  dns_->set(hosts[0], FakeName{{"10.1.1.1", "8.8.8.8", "9.9.9.9"}, {}});
  dns_->release(hosts[0]);
  EXPECT_EQ(text(pending[0]), "8.8.8.8");
  EXPECT_EQ(text(joined), "8.8.8.8");
  // Six calls led to four questions: the joined call and the refused one asked nothing.
  EXPECT_EQ(new_questions(), (std::vector<std::string>{"A h1.example.com", "A h2.example.com",
                                                       "A h3.example.com", "A h4.example.com"}));
  // A slot is free again; a finished lookup is not reused.
  dns_->release(hosts[4]);
  auto again = peer(hosts[4]);
  EXPECT_EQ(text(again), "error: listed hostname has no public IPv4 peer");
  EXPECT_EQ(new_questions(), (std::vector<std::string>{"A h5.example.com"}));
  // Released before their futures are read, since the clock stands still here and the lookups
  // would not time out by themselves.
  for (int i = 1; i < 4; ++i) dns_->release(hosts[i]);
  for (int i = 1; i < 4; ++i) text(pending[i]);
}

TEST_F(SitePeer, LookupAndWaitHaveTheirOwnLimits) {
  folder_.write_rules({});
  build_sets();
  hold("slow.example.com");
  auto patient = peer("slow.example.com", 10s);
  // Makes sure the lookup began before the clock moves, so its 2 s limit counts from the start of
  // the test.
  ASSERT_TRUE(test::eventually([&] { return dns_->waiting() == 1; }));
  auto hasty = peer("slow.example.com", 1s);
  // The shorter wait ends at 1 s without stopping the shared lookup. At 1.999 s the other caller
  // is still waiting, and at 2 s the lookup's own limit ends it, well before that caller's 10 s.
  advance(1s);
  EXPECT_EQ(text(hasty), "error: Sites IPv4 peer wait ended");
  advance(999ms);
  // A short real pause gives the runtime's thread time to end the wait too early, if it were going
  // to.
  EXPECT_EQ(patient.wait_for(50ms), std::future_status::timeout);
  advance(1ms);
  EXPECT_EQ(text(patient), "error: Sites IPv4 lookup timed out");
}

}  // namespace
}  // namespace ovrim::routing_core
