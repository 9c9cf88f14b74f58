#pragma once
// A candidate set on a manual clock over a site file and a table-driven "vpn-dns".

#include <gtest/gtest.h>

#include "engine/core/runtime.hpp"
#include "routing_core/sites/site_candidates.hpp"
#include "routing_core/sites/site_test_support.hpp"

namespace ovrim::routing_core::test {

class SiteWorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.put(timers_);
    ASSERT_TRUE(ctx_.ensure<dns::TransportRegistry>()->add(dns_));
  }
  void TearDown() override {
    if (set_) (void)set_->close();
    for (const auto& name : held_) dns_->release(name);
  }

  void create() {
    engine::RuleSetOptions o;
    o.type = "local";
    o.tag = "site-candidates";
    o.format = "source";
    o.path = folder_.path();
    auto set = SiteCandidates::create(ctx_, o);
    ASSERT_TRUE(set) << set.error().text();
    set_ = std::move(*set);
  }
  void start() { ASSERT_TRUE(runtime_.run(start_on_runtime(set_))); }
  static asio::awaitable<engine::Status> start_on_runtime(std::shared_ptr<SiteCandidates> set) {
    co_return set->start();
  }

  void hold(const std::string& name) {
    dns_->set(name, FakeName{{}, {}, dns::kRcodeNoError, true});
    held_.push_back(name);
  }

  // Moves the clock and lets every waiter look at it.
  void advance(std::chrono::nanoseconds d) {
    clock_.advance(d);
    timers_->poke_all();
  }
  // Waits until the worker has begun `rounds` rounds and rests; gives how long it rests.
  std::chrono::milliseconds rest_after(std::uint64_t rounds) {
    std::optional<MonotonicTime> until;
    const bool rested = eventually([&] {
      const auto p = set_->progress();
      until = p.idle_until;
      return p.rounds >= rounds && p.idle_until;
    });
    EXPECT_TRUE(rested) << "the worker did not come to rest after round " << rounds;
    if (!rested) return std::chrono::milliseconds(-1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*until - clock_.monotonic_now());
  }
  // Moves the clock to the end of the worker's rest.
  void end_rest() {
    const auto p = set_->progress();
    ASSERT_TRUE(p.idle_until);
    advance(*p.idle_until - clock_.monotonic_now());
  }

  bool matches(const char* address) {
    engine::FlowMetadata flow;
    flow.destination = engine::Destination::address(*common::parse_ip(address), 443);
    return set_->match(flow);
  }
  // The questions asked since the last call.
  std::vector<std::string> new_questions() {
    auto all = dns_->asked();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    std::sort(out.begin(), out.end());
    return out;
  }

  common::ManualClock clock_{common::Clock::MonotonicTime(std::chrono::hours(1000)),
                             common::Clock::SystemTime(std::chrono::hours(500000))};
  engine::Runtime runtime_;
  engine::Context ctx_{runtime_, clock_};
  std::shared_ptr<SiteTimers> timers_ = std::make_shared<SiteTimers>(runtime_.io(), clock_, false);
  std::shared_ptr<FakeTransport> dns_ = std::make_shared<FakeTransport>(runtime_.io(), *timers_);
  SiteFolder folder_;
  std::shared_ptr<SiteCandidates> set_;
  std::vector<std::string> held_;
  std::size_t seen_ = 0;
};

}  // namespace ovrim::routing_core::test
