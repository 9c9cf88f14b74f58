#include <gtest/gtest.h>

#include "routing_core/sites/site_seeds.hpp"
#include "routing_core/sites/site_worker_fixture.hpp"

namespace ovrim::routing_core {
namespace {

using namespace std::chrono_literals;
namespace dns = engine::dns;
using test::FakeName;
using Strings = std::vector<std::string>;

class SiteWorker : public test::SiteWorkerFixture {};

TEST_F(SiteWorker, PublishesPublicBlocksOfEachListedName) {
  folder_.write_rules({"a.example.com", "private.example.com", "gone.example.com"});
  dns_->set("a.example.com", FakeName{{"93.184.216.34"}, {"2606:4700::1"}});
  dns_->set("private.example.com", FakeName{{"10.0.0.1", "203.0.113.7"}, {}});
  dns_->set("gone.example.com", FakeName{{}, {}, dns::kRcodeNxDomain});
  create();
  EXPECT_FALSE(matches("93.184.216.34"));
  EXPECT_FALSE(set_->ip_set());
  start();
  // Neither a name without public addresses nor a name error is retried.
  EXPECT_EQ(rest_after(1), std::chrono::milliseconds(kSiteRefreshPeriod));
  EXPECT_EQ(new_questions(),
            (Strings{"A a.example.com", "A gone.example.com", "A private.example.com",
                     "AAAA a.example.com", "AAAA gone.example.com", "AAAA private.example.com"}));
  EXPECT_TRUE(matches("93.184.216.34"));
  EXPECT_TRUE(matches("93.184.216.250"));
  EXPECT_FALSE(matches("93.184.217.1"));
  EXPECT_TRUE(matches("2606:4700::ff"));
  EXPECT_FALSE(matches("2606:4700::100"));
  EXPECT_FALSE(matches("10.0.0.1"));
  EXPECT_FALSE(matches("203.0.113.7"));
  EXPECT_TRUE(set_->ip_set());

  // Every five minutes every name is asked again.
  end_rest();
  EXPECT_EQ(rest_after(2), std::chrono::milliseconds(kSiteRefreshPeriod));
  EXPECT_EQ(new_questions().size(), 6u);
}

TEST_F(SiteWorker, FailedNamesAreRetriedWithGrowingDelays) {
  folder_.write_rules({"fail.example.com", "ok.example.com", "private.example.com"});
  dns_->set("fail.example.com", FakeName{{}, {}, dns::kRcodeServFail});
  dns_->set("ok.example.com", FakeName{{"8.8.8.8"}, {}});
  dns_->set("private.example.com", FakeName{{"10.0.0.1"}, {}});
  create();
  start();
  EXPECT_EQ(rest_after(1), 1s);
  EXPECT_TRUE(matches("8.8.8.1"));
  (void)new_questions();
  const std::vector<std::chrono::milliseconds> delays = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  std::uint64_t round = 1;
  for (const auto expected : delays) {
    end_rest();
    EXPECT_EQ(rest_after(++round), expected);
    // The retry takes the failed name and the listed names without candidates, not the others.
    EXPECT_EQ(new_questions(), (Strings{"A fail.example.com", "A private.example.com",
                                        "AAAA fail.example.com", "AAAA private.example.com"}));
  }
  // Once it answers, the worker goes back to its five-minute refresh.
  dns_->set("fail.example.com", FakeName{{"9.9.9.9"}, {}});
  end_rest();
  EXPECT_EQ(rest_after(++round), std::chrono::milliseconds(kSiteRefreshPeriod));
  EXPECT_TRUE(matches("9.9.9.9"));
  EXPECT_TRUE(matches("8.8.8.8"));
}

TEST_F(SiteWorker, PublicationsInASweepAreThrottled) {
  const Strings names = {"n1.example.com", "n2.example.com", "n3.example.com", "n4.example.com"};
  folder_.write_rules(names);
  for (const auto& n : names) hold(n);
  create();
  start();
  // The sweep begins with the (empty) cache published, and holds all eight questions.
  ASSERT_TRUE(test::eventually([&] { return dns_->waiting() == 8; }));
  EXPECT_EQ(set_->progress().publications, 1u);
  EXPECT_FALSE(matches("8.8.1.1"));

  auto answer = [&](const std::string& name, const char* a, std::uint64_t reports) {
    dns_->set(name, FakeName{{a}, {}});
    dns_->release(name);
    ASSERT_TRUE(test::eventually([&] { return set_->progress().reports == reports; }));
  };
  advance(100ms);
  answer("n1.example.com", "8.8.1.1", 1);  // 100 ms after the sweep began: kept back
  EXPECT_EQ(set_->progress().publications, 1u);
  EXPECT_FALSE(matches("8.8.1.1"));
  advance(150ms);
  answer("n2.example.com", "8.8.2.1", 2);  // 250 ms: published with n1
  EXPECT_EQ(set_->progress().publications, 2u);
  EXPECT_TRUE(matches("8.8.1.1"));
  EXPECT_TRUE(matches("8.8.2.1"));
  advance(249ms);
  answer("n3.example.com", "8.8.3.1", 3);  // 249 ms after the last one: kept back
  EXPECT_EQ(set_->progress().publications, 2u);
  EXPECT_FALSE(matches("8.8.3.1"));
  advance(1ms);
  answer("n4.example.com", "8.8.4.1", 4);  // the last report ends the sweep: published
  EXPECT_EQ(rest_after(1), std::chrono::milliseconds(kSiteRefreshPeriod));
  EXPECT_EQ(set_->progress().publications, 3u);
  EXPECT_TRUE(matches("8.8.3.1"));
  EXPECT_TRUE(matches("8.8.4.1"));
}

TEST_F(SiteWorker, FinalPublicationWhenTheSweepEndsWithChanges) {
  folder_.write_rules({"n1.example.com", "n2.example.com"});
  hold("n1.example.com");
  hold("n2.example.com");
  create();
  start();
  ASSERT_TRUE(test::eventually([&] { return dns_->waiting() == 4; }));
  dns_->set("n1.example.com", FakeName{{"8.8.1.1"}, {}});
  dns_->release("n1.example.com");
  ASSERT_TRUE(test::eventually([&] { return set_->progress().reports == 1; }));
  dns_->set("n2.example.com", FakeName{{}, {}, dns::kRcodeNxDomain});
  dns_->release("n2.example.com");
  rest_after(1);
  EXPECT_EQ(set_->progress().publications, 2u);
  EXPECT_TRUE(matches("8.8.1.1"));
}

TEST_F(SiteWorker, SlowNamesFailAtTheirLimitAndTheSweepAtItsBound) {
  Strings names;
  for (int i = 0; i < 20; ++i)
    names.push_back(std::string("slow").append(std::to_string(100 + i)) + ".example.com");
  folder_.write_rules(names);
  for (const auto& n : names) hold(n);
  create();
  start();
  ASSERT_EQ(site_sweep_timeout(20), 5000ms);
  // Four at a time, each for two seconds at most; the third group is cut at the sweep's end and
  // the last group is not asked at all.
  ASSERT_TRUE(test::eventually([&] { return dns_->asked_count() == 8; }));
  advance(2s);
  ASSERT_TRUE(test::eventually([&] { return dns_->asked_count() == 16; }));
  EXPECT_TRUE(test::eventually([&] { return set_->progress().reports == 4; }));
  advance(2s);
  ASSERT_TRUE(test::eventually([&] { return dns_->asked_count() == 24; }));
  advance(999ms);
  EXPECT_TRUE(test::eventually([&] { return set_->progress().reports == 8; }));
  advance(1ms);
  EXPECT_EQ(rest_after(1), 1s);
  EXPECT_EQ(set_->progress().reports, 20u);
  EXPECT_EQ(dns_->asked_count(), 24u);
}

TEST_F(SiteWorker, AFileChangeWithdrawsEveryCandidateAtOnce) {
  folder_.write_rules({"a.example.com"});
  dns_->set("a.example.com", FakeName{{"93.184.216.34"}, {}});
  dns_->set("b.example.com", FakeName{{"8.8.8.8"}, {}});
  create();
  // Registered after the set's own callback, so it runs right after the withdrawal and before
  // the worker can publish again.
  std::atomic<int> changes{0};
  std::atomic<bool> matched_at_change{true};
  set_->register_update_callback([&] {
    matched_at_change = matched_at_change && matches("93.184.216.34");
    ++changes;
  });
  start();
  rest_after(1);
  ASSERT_TRUE(matches("93.184.216.34"));
  (void)new_questions();

  folder_.write_rules({"a.example.com"}, {"b.example.com"});
  ASSERT_TRUE(test::eventually([&] { return changes == 1; }));
  EXPECT_FALSE(matched_at_change);
  EXPECT_EQ(set_->epoch(), 1u);
  // The worker wakes at once: listed names come back and a full sweep follows.
  EXPECT_EQ(rest_after(2), std::chrono::milliseconds(kSiteRefreshPeriod));
  EXPECT_EQ(new_questions(),
            (Strings{"A a.example.com", "A b.example.com", "A www.b.example.com",
                     "AAAA a.example.com", "AAAA b.example.com", "AAAA www.b.example.com"}));
  EXPECT_TRUE(matches("93.184.216.34"));
  EXPECT_TRUE(matches("8.8.8.8"));

  // A name no longer listed loses its candidates.
  folder_.write_rules({}, {"b.example.com"});
  ASSERT_TRUE(test::eventually([&] { return changes == 2; }));
  rest_after(3);
  EXPECT_FALSE(matches("93.184.216.34"));
  EXPECT_TRUE(matches("8.8.8.8"));
}

TEST_F(SiteWorker, AFileTheWorkerRefusesLeavesNoCandidates) {
  folder_.write_rules({"a.example.com"});
  dns_->set("a.example.com", FakeName{{"93.184.216.34"}, {}});
  create();
  start();
  rest_after(1);
  ASSERT_TRUE(matches("93.184.216.34"));
  // The engine's reader takes the capital letter; the worker does not, and withdraws all.
  folder_.write_rules({"a.example.com", "B.example.com"});
  ASSERT_TRUE(test::eventually([&] { return set_->epoch() == 1; }));
  EXPECT_EQ(rest_after(2), std::chrono::milliseconds(kSiteRefreshPeriod));
  EXPECT_FALSE(matches("93.184.216.34"));
  EXPECT_EQ(set_->progress().sweeps, 1u);
  // Valid again: the candidates come back at the next wake-up.
  folder_.write_rules({"a.example.com", "b.example.com"});
  ASSERT_TRUE(test::eventually([&] { return set_->epoch() == 2; }));
  rest_after(3);
  EXPECT_TRUE(matches("93.184.216.34"));
}

TEST_F(SiteWorker, CandidatesLapseAnHourAfterTheirLastAnswer) {
  folder_.write_rules({"a.example.com"});
  dns_->set("a.example.com", FakeName{{"93.184.216.34"}, {}});
  create();
  start();
  rest_after(1);
  const auto answered = clock_.monotonic_now();
  dns_->set("a.example.com", FakeName{{}, {}, dns::kRcodeServFail});
  end_rest();
  EXPECT_EQ(rest_after(2), 1s);
  EXPECT_TRUE(matches("93.184.216.34"));
  // Jump to just before the hour is up: the worker's next round still publishes the entry.
  advance(answered + kSiteCandidateLifetime - 1ms - clock_.monotonic_now());
  rest_after(3);
  EXPECT_TRUE(matches("93.184.216.34"));
  // The snapshot itself lapses, whatever the worker does.
  clock_.advance(1ms);
  EXPECT_FALSE(matches("93.184.216.34"));
  EXPECT_FALSE(set_->ip_set());
}

TEST_F(SiteWorker, CloseStopsTheWorkerAndWithdraws) {
  folder_.write_rules({"a.example.com", "slow.example.com"});
  dns_->set("a.example.com", FakeName{{"93.184.216.34"}, {}});
  hold("slow.example.com");
  create();
  start();
  ASSERT_TRUE(test::eventually([&] { return set_->progress().reports == 1; }));
  EXPECT_TRUE(set_->close());
  EXPECT_TRUE(set_->progress().done);
  EXPECT_FALSE(matches("93.184.216.34"));
  EXPECT_TRUE(set_->close());
}

TEST(SiteSweepTimeout, Bounds) {
  EXPECT_EQ(site_sweep_timeout(1), 5000ms);
  EXPECT_EQ(site_sweep_timeout(40), 5000ms);
  EXPECT_EQ(site_sweep_timeout(41), 5500ms);
  EXPECT_EQ(site_sweep_timeout(237), 30000ms);
  EXPECT_EQ(site_sweep_timeout(kMaxSiteNames), 24000ms);
}

}  // namespace
}  // namespace ovrim::routing_core
