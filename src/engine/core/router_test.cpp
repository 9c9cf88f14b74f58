/*
 * Exercises the router in two ways. A table of flows runs through the rules of the test
 * configuration, with rule sets written to a temporary folder, and compares each decision as a
 * short string; hooks are tested on the same fixture. Two further tests use a rule set that waits
 * on a gate, to show on which thread a match runs and that a blocked match leaves other flows
 * moving. They depend on a strict order of entering, checking and releasing the gate.
 */
#include "engine/core/router.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "engine/core/config_reader.hpp"
#include "engine/core/context.hpp"
#include "engine/core/local_rule_set.hpp"
#include "engine/core/test_samples.hpp"

namespace ovrim::engine {
namespace {

// The first bytes a flow carries, for its sniff.
class FixedBytes final : public SniffSource {
 public:
  explicit FixedBytes(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  // Answers at once and ignores the timeout, so no test waits for data. The span points into
  // bytes_, which the flow's shared pointer to the source keeps alive.
  asio::awaitable<std::span<const std::uint8_t>> peek(std::chrono::milliseconds) override {
    co_return std::span<const std::uint8_t>(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Flow {
  const char* what;
  const char* destination;
  std::uint16_t port;
  std::string first_bytes;  // hex of a ClientHello, or a plain HTTP request
  const char* program;
  const char* expected;  // "route:<outbound>", "reject", "hijack-dns"
};

// Holds the sets and options that the flows of one test share; the router and the flow metadata
// are made anew for each decision.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(folder, "country.json",
                     R"({"rules":[{"ip_cidr":["5.8.0.0/16","2a00:1::/32"]}],"version":3})");
    // In the raw literal the doubled backslash is a JSON escape, so the path read is
    // c:\games\game.exe, the same as the C++ literals in the flow table give.
    test::write_file(folder, "apps.json",
                     R"({"rules":[{"process_path":["c:\\games\\game.exe"]}],"version":3})");
    test::write_file(folder, "sites.json",
                     R"({"rules":[{"domain":[],"domain_suffix":["example.com"]}],"version":3})");
    auto options = read_options(test::document_in(folder.path()));
    ASSERT_TRUE(options) << options.error().text();
    // The site candidates stand for the addresses a listed site answered with.
    registry.override_tag(
        "site-candidates",
        [](Context&, const RuleSetOptions& o) -> Outcome<std::shared_ptr<RuleSet>> {
          RuleSetOptions inline_options = o;
          inline_options.rules.push_back(
              {{},
               {},
               {*IpPrefix::parse("93.184.216.0/24"), *IpPrefix::parse("2606:2800:220::/120")},
               {}});
          return std::shared_ptr<RuleSet>(new InlineRuleSet(inline_options));
        });
    // All sets must be registered before decide creates a router, as compiling a rule fails on a
    // tag that the registry does not hold. The override above has to be in place before this loop
    // creates its set.
    for (const auto& o : options->route.rule_set) {
      auto set = registry.create(ctx, o);
      ASSERT_TRUE(set) << o.tag;
      ASSERT_TRUE(registry.add(*set));
    }
    route_options = options->route;
  }

  // Runs one flow through a new router and puts the decision into words. With fresh metadata each
  // time, no cached set result or sniffed name passes from one row to the next.
  std::string decide(const Flow& f, std::vector<RouteHook> hooks = {}) {
    auto router = Router::create(route_options, registry, std::move(hooks));
    EXPECT_TRUE(router);
    FlowMetadata flow;
    flow.destination = Destination::address(*common::parse_ip(f.destination), f.port);
    // Without first bytes there is no source; a sniff rule then only marks an error and the walk
    // goes on by address, port and program.
    if (!f.first_bytes.empty()) {
      // A TLS handshake record begins with byte 0x16, so text starting with "16" is taken as hex,
      // while an HTTP request starts with its method and is copied as it stands.
      flow.sniff_source = std::make_shared<FixedBytes>(
          f.first_bytes.rfind("16", 0) == 0
              ? test::from_hex(f.first_bytes)
              : std::vector<std::uint8_t>(f.first_bytes.begin(), f.first_bytes.end()));
    }
    flow.process_path = f.program;
    auto d = runtime.run((*router)->route(flow));
    if (!d) return "error";
    switch (d->type) {
      case ActionType::kRoute:
        return "route:" + d->outbound;
      case ActionType::kReject:
        // A plain "reject" in the table requires no_drop; a rule that lost the flag would show up
        // as "drop".
        return d->no_drop ? "reject" : "drop";
      case ActionType::kHijackDns:
        return "hijack-dns";
      // Sniff rules never end the walk, so this text in a result would point to a broken route
      // loop.
      case ActionType::kSniff:
        return "sniff";
    }
    return "?";
  }

  // The context takes the runtime, so the runtime is declared first and destroyed after it.
  Runtime runtime;
  Context ctx{runtime};
  test::TempFolder folder;
  RuleSetRegistry registry;
  RouteOptions route_options;
};

TEST_F(RouterTable, FlowsFollowTheDocumentsRules) {
  const std::string hello(test::kClientHelloWwwExample);
  const std::string other(test::kClientHelloOtherOrg);
  const std::vector<Flow> flows = {
      {"tunnel resolver", "172.31.254.2", 53, "", "", "hijack-dns"},
      {"private v4 stays in the tunnel", "192.168.1.10", 443, "", "", "route:vpn"},
      {"private in the country ranges' shadow", "10.5.8.1", 80, "", "", "route:vpn"},
      {"NAT64 form of a private address", "64:ff9b::a00:1", 443, "", "", "route:vpn"},
      {"unique local v6", "fd00::1", 443, "", "", "route:vpn"},
      {"v6 outside the global block", "3fff::1", 443, "", "", "route:vpn"},
      {"documentation v6", "2001:db8::1", 443, "", "", "route:vpn"},
      {"a listed app beside private", "10.0.0.1", 443, "", "c:\\games\\game.exe", "route:vpn"},
      {"other DNS", "8.8.8.8", 53, "", "", "hijack-dns"},
      {"country v4", "5.8.1.1", 443, "", "", "route:physical"},
      {"country v6 refused", "2a00:1::5", 443, "", "", "reject"},
      {"listed app", "1.1.1.1", 443, "", "c:\\games\\game.exe", "route:physical"},
      {"listed app over v6 refused", "2606:4700::1", 443, "", "c:\\games\\game.exe", "reject"},
      {"site sniffed from TLS", "93.184.216.34", 443, hello, "", "route:physical"},
      {"site sniffed from HTTP", "93.184.216.34", 80, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "", "route:physical"},
      {"candidate address, other name", "93.184.216.34", 443, other, "", "route:vpn"},
      {"candidate on another port", "93.184.216.34", 8443, hello, "", "route:vpn"},
      {"site over v6 to the v4 peer", "2606:2800:220::1", 443, hello, "", "route:site-physical-v4"},
      {"everything else", "1.1.1.1", 443, "", "", "route:vpn"},
  };
  for (const auto& f : flows) EXPECT_EQ(decide(f), f.expected) << f.what;
}

TEST_F(RouterTable, HooksSeeMatchedRoutesAndDecide) {
  // The expected field stays empty because the test compares the results itself.
  const Flow site{"", "2606:2800:220::1", 443, std::string(test::kClientHelloWwwExample), "", ""};
  std::vector<std::string> seen;
  // Gives a hook that returns a fixed verdict and notes what it saw. The verdict is copied into
  // the hook, while seen is shared by reference and has to outlive the calls to decide.
  auto hook_with = [&](Outcome<HookVerdict> verdict) {
    return RouteHook(
        [&seen, verdict](FlowMetadata& flow,
                         const RouteRule& rule) -> asio::awaitable<Outcome<HookVerdict>> {
          seen.push_back(rule.action().outbound + "/" + flow.domain + "/" + flow.protocol);
          co_return verdict;
        });
  };
  EXPECT_EQ(decide(site, {hook_with(HookVerdict::kUse)}), "route:site-physical-v4");
  ASSERT_EQ(seen.size(), 1u);
  // Domain and protocol are already filled in, which shows that the sniff rule ran before the hook
  // was asked.
  EXPECT_EQ(seen[0], "site-physical-v4/www.example.com/tls");
  seen.clear();
  // After the skip no later route rule matches, so the flow falls through to the final outbound,
  // for which hooks are not called; one entry is therefore right.
  EXPECT_EQ(decide(site, {hook_with(HookVerdict::kSkip)}), "route:vpn");
  EXPECT_EQ(seen.size(), 1u) << "the final outbound is no rule";
  EXPECT_EQ(decide(site, {hook_with(Error::message("lookup busy"))}), "error");
}

// A set whose match waits until the test lets it go, as a lookup of a socket's owner can.
class GatedSet final : public RuleSet {
 public:
  explicit GatedSet(bool may_block) : may_block_(may_block) {}
  const std::string& tag() const override { return tag_; }
  // Notes the calling thread, reports its arrival and blocks until release, then matches every
  // flow. Waiting gives up the mutex, so the test thread can call the other methods meanwhile; if
  // release came first, it returns without blocking.
  bool match(FlowMetadata&) override {
    std::unique_lock lock(mutex_);
    matched_on_ = std::this_thread::get_id();
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return true;
  }
  bool match_may_block() const override { return may_block_; }
  RuleSetMetadata metadata() const override { return {}; }
  Status start() override { return {}; }
  Status close() override { return {}; }
  CallbackId register_update_callback(UpdateCallback) override { return 0; }
  void remove_update_callback(CallbackId) override {}

  // The bound of ten seconds turns a match that never starts into a failed test instead of a hang.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The id is written by whichever thread runs match, hence the lock for reading it.
  std::thread::id matched_on() {
    std::lock_guard lock(mutex_);
    return matched_on_;
  }

 private:
  // Must equal the tag that the rules below list, or compiling them fails.
  std::string tag_ = "gated";
  bool may_block_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::thread::id matched_on_;
};

// A flow held up in a blocking set's match does not hold up other flows on the runtime thread;
// a set that says it never blocks is matched right there.
TEST(RouterLookups, ABlockedMatchLeavesTheRuntimeToOtherFlows) {
  Runtime runtime;
  auto gated = std::make_shared<GatedSet>(true);
  RuleSetRegistry registry;
  ASSERT_TRUE(registry.add(gated));
  RouteOptions options;
  RouteRuleOptions nearby;
  nearby.ip_cidr = {*IpPrefix::parse("10.0.0.0/8")};
  nearby.action.action = "route";
  nearby.action.outbound = "near";
  RouteRuleOptions apps;
  apps.rule_set = {"gated"};
  apps.action.action = "route";
  apps.action.outbound = "physical";
  options.rules = {nearby, apps};
  options.final_outbound = "vpn";
  auto router = Router::create(options, registry);
  ASSERT_TRUE(router);

  // Returns a callable rather than a started coroutine, so that co_spawn keeps the captured
  // address and router reference alive while the coroutine runs.
  auto decide = [&](const char* address) {
    return [&router, address]() -> asio::awaitable<std::string> {
      FlowMetadata flow;
      flow.destination = Destination::address(*common::parse_ip(address), 443);
      auto d = co_await (*router)->route(flow);
      co_return d ? d->outbound : std::string("error");
    };
  };
  std::thread::id runtime_thread;
  // A trivial coroutine is run only to learn the id of the runtime thread for the last check.
  runtime.run([&]() -> asio::awaitable<void> {
    runtime_thread = std::this_thread::get_id();
    co_return;
  }());
  auto slow = asio::co_spawn(runtime.io(), decide("1.1.1.1"), asio::use_future);
  // The second flow may start only when the first is known to be inside the match; otherwise it
  // could finish before anything blocked and prove nothing.
  ASSERT_TRUE(gated->wait_entered());
  // The runtime thread is free while the lookup waits: another flow is decided meanwhile.
  auto quick = asio::co_spawn(runtime.io(), decide("10.1.2.3"), asio::use_future);
  const bool quick_done = quick.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Sampled before the release, with no waiting: the first flow must still be held up when the
  // second is done.
  const bool slow_waiting = slow.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // Has to come before the fatal assertion below. That one returns from the test at once, and
  // destroying the router would then wait for a pool thread still stuck at the gate.
  gated->release();  // whatever happened, the lookup ends
  ASSERT_TRUE(quick_done) << "the runtime thread waited for another flow's lookup";
  EXPECT_EQ(quick.get(), "near");
  EXPECT_TRUE(slow_waiting);
  EXPECT_EQ(slow.get(), "physical");
  EXPECT_NE(gated->matched_on(), runtime_thread);
}

TEST(RouterLookups, ASetThatCannotBlockIsMatchedOnTheRuntimeThread) {
  Runtime runtime;
  auto gated = std::make_shared<GatedSet>(false);
  // Opened in advance because match will run on the runtime thread itself, and nobody would be
  // left to open the gate once it blocked.
  gated->release();
  RuleSetRegistry registry;
  ASSERT_TRUE(registry.add(gated));
  RouteOptions options;
  RouteRuleOptions apps;
  apps.rule_set = {"gated"};
  apps.action.action = "route";
  apps.action.outbound = "physical";
  options.rules = {apps};
  options.final_outbound = "vpn";
  auto router = Router::create(options, registry);
  ASSERT_TRUE(router);
  bool same_thread = false;
  runtime.run([&]() -> asio::awaitable<void> {
    FlowMetadata flow;
    flow.destination = Destination::address(*common::parse_ip("1.1.1.1"), 443);
    auto d = co_await (*router)->route(flow);
    EXPECT_TRUE(d && d->outbound == "physical");
    // Compared inside the coroutine, which runs on the runtime thread, so the two ids agree only
    // if the match was not handed to the pool.
    same_thread = gated->matched_on() == std::this_thread::get_id();
  }());
  EXPECT_TRUE(same_thread);
}

}  // namespace
}  // namespace ovrim::engine
