/*
 * Builds schedulers from small hand-made candidates and checks the order, the filtering and the
 * limits by drawing from them. Time is a plain number passed to each call, except in the last
 * test, which moves a manual clock. Drawing uses a scheduler up, so a test builds a new one for
 * each sequence it wants to see from the start.
 */
#include "connection/candidates/attempt_scheduler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::connection {
namespace {

using K = AdapterKind;

// Large enough that subtracting a week stays well above zero in unsigned arithmetic.
constexpr std::uint64_t kNow = 1'800'000'000;

// Identities of one repeated character compare as that character does, so a test can read its
// expected order off the letters.
std::string id(char c) { return std::string(64, c); }

// With the defaults, candidates tie on interface, metric and prefix, which leaves the kind and the
// identities to decide.
PathCandidate candidate(K kind, char gateway, char network, bool best = true,
                        std::uint64_t metric = 10, std::uint8_t prefix = 0) {
  return PathCandidate{Path{kind, id(gateway), id(network)}, metric, best, prefix};
}

Success success(const PathCandidate& c, std::uint64_t at) { return Success{c.path, at}; }

// Ends at the first empty result, which may come from the cap or the deadline as well as from an
// exhausted list. The time stands still during the loop.
std::vector<PathCandidate> drain(AttemptScheduler& s, std::uint64_t now = kNow) {
  std::vector<PathCandidate> out;
  while (auto c = next_candidate(s, now)) out.push_back(*c);
  return out;
}

std::vector<K> kinds(const std::vector<PathCandidate>& list) {
  std::vector<K> out;
  for (const auto& c : list) out.push_back(c.path.adapter);
  return out;
}

// The input is the exact reverse of the expected order, so a sort that left it alone would fail.
TEST(AttemptScheduler, OneUplinkWithoutMemoryFollowsTheBackEndPreference) {
  auto s = build_attempt_scheduler(
      {candidate(K::vlessReality, 'v', 'n'), candidate(K::wireGuardGo, 'w', 'n'),
       candidate(K::wireGuardUserspace, 'w', 'n'), candidate(K::wireGuardNt, 'w', 'n')},
      {}, kNow);
  EXPECT_EQ(kinds(drain(s)), (std::vector<K>{K::wireGuardNt, K::wireGuardUserspace, K::wireGuardGo,
                                             K::vlessReality}));
}

TEST(AttemptScheduler, FreshRememberedPathsComeFirstNewestFirst) {
  const auto nt_best = candidate(K::wireGuardNt, 'w', 'a', true, 1);
  const auto vless_other = candidate(K::vlessReality, 'v', 'b', false, 900);
  const auto go_other = candidate(K::wireGuardGo, 'w', 'b', false, 900);
  const auto s_user = candidate(K::wireGuardUserspace, 'w', 'a', true, 1);
  // The VLESS path on a worse uplink was verified last, the go path earlier; the NT path's only
  // record is exactly one week old, so it no longer counts.
  const std::vector<Success> memory{success(go_other, kNow - 100), success(vless_other, kNow - 5),
                                    success(nt_best, kNow - 604800), success(go_other, kNow - 50)};
  // go_other is judged by its record of 50 s ago, not the one of 100 s ago, and still comes after
  // vless_other with 5 s. The last two have no fresh record and tie on interface and metric, so
  // the adapter preference puts nt_best ahead.
  auto s = build_attempt_scheduler({nt_best, vless_other, go_other, s_user}, memory, kNow);
  EXPECT_EQ(drain(s), (std::vector<PathCandidate>{vless_other, go_other, nt_best, s_user}));
}

TEST(AttemptScheduler, FreshnessBoundaryAndRecordsFromTheFuture) {
  const auto a = candidate(K::vlessReality, 'v', 'a');
  const auto b = candidate(K::wireGuardNt, 'w', 'a');
  // `first` says whether the record lifts the VLESS path over the NT path, which would lead
  // without it.
  struct Case {
    std::uint64_t verified;
    bool first;
  };
  // A record counts up to an age of 604799 s and no longer at 604800 s. One dated a second ahead
  // of `now` does not count either.
  for (const Case c : {Case{kNow - 604799, true}, Case{kNow - 604800, false}, Case{kNow, true},
                       Case{kNow + 1, false}}) {
    auto s = build_attempt_scheduler({b, a}, {success(a, c.verified)}, kNow);
    EXPECT_EQ(next_candidate(s, kNow)->path.adapter == K::vlessReality, c.first) << c.verified;
  }
}

// best_high leads despite a metric of 5000 and the least preferred kind, then metric 1 comes
// before the three with 50. Among those, gateway '1' goes ahead of 'w' although its network '9' is
// higher than '0', so the network decides only between equal gateways.
TEST(AttemptScheduler, BestInterfaceBeatsMetricThenMetricThenIdentities) {
  const auto other_low = candidate(K::wireGuardNt, 'w', 'a', false, 1);
  const auto best_high = candidate(K::vlessReality, 'v', 'b', true, 5000);
  const auto other_mid = candidate(K::wireGuardNt, 'w', 'c', false, 50);
  const auto other_mid_net_low = candidate(K::wireGuardNt, 'w', '0', false, 50);
  const auto other_mid_gw_low = candidate(K::wireGuardNt, '1', '9', false, 50);
  auto s = build_attempt_scheduler(
      {other_mid, other_low, best_high, other_mid_net_low, other_mid_gw_low}, {}, kNow);
  EXPECT_EQ(drain(s), (std::vector<PathCandidate>{best_high, other_low, other_mid_gw_low,
                                                  other_mid_net_low, other_mid}));
}

TEST(AttemptScheduler, AGatewayIdentityPrefixSortsBeforeItsLongerForm) {
  auto shorter = candidate(K::wireGuardNt, 'a', 'n');
  // Identities of unequal length are needed here, which the helper cannot make. The longer one is
  // passed in first, so input order cannot give the expected result.
  shorter.path.gateway = "ab";
  auto longer = shorter;
  longer.path.gateway = "abc";
  auto s = build_attempt_scheduler({longer, shorter}, {}, kNow);
  EXPECT_EQ(drain(s), (std::vector<PathCandidate>{shorter, longer}));
}

// For gateway 'w' the length 24 displaces 0, even though `wide` has the best interface, the lower
// metric and a fresh record. Gateway 'v' is measured on its own, so its length 0 stays, and its
// best interface puts it first.
TEST(AttemptScheduler, OnlyTheLongestPrefixPerGatewayIsKept) {
  const auto wide = candidate(K::wireGuardNt, 'w', 'a', true, 1, 0);
  const auto narrow = candidate(K::wireGuardNt, 'w', 'b', false, 99, 24);
  const auto other_gateway_wide = candidate(K::vlessReality, 'v', 'a', true, 1, 0);
  auto s =
      build_attempt_scheduler({wide, narrow, other_gateway_wide}, {success(wide, kNow - 1)}, kNow);
  EXPECT_EQ(drain(s), (std::vector<PathCandidate>{other_gateway_wide, narrow}));
}

TEST(AttemptScheduler, EightAreHandedOutAtMost) {
  std::vector<PathCandidate> list;
  // Ten candidates that differ only in network, already in sorted order, so the eighth one handed
  // out must be list[7], network 'h'.
  for (char n : std::string("abcdefghij")) list.push_back(candidate(K::wireGuardNt, 'w', n));
  auto s = build_attempt_scheduler(list, {}, kNow);
  const auto handed = drain(s);
  ASSERT_EQ(handed.size(), kMaxCandidatesHandedOut);
  EXPECT_EQ(handed.back(), list[7]);
  EXPECT_EQ(s.handed_out, 8u);
}

TEST(AttemptScheduler, NothingAfterTheBudgetOrOnceStopped) {
  const std::vector<PathCandidate> list{candidate(K::wireGuardNt, 'w', 'a'),
                                        candidate(K::vlessReality, 'v', 'a')};
  auto s = build_attempt_scheduler(list, {}, kNow);
  EXPECT_EQ(s.deadline, kNow + 240);
  // Hands out the NT path, so the VLESS path is still untried when the next call comes up empty;
  // only the time can be the cause.
  EXPECT_TRUE(next_candidate(s, kNow + 239).has_value());
  EXPECT_FALSE(next_candidate(s, kNow + 240).has_value());
  EXPECT_TRUE(vless_candidate_left(s));  // the deadline does not count here

  auto stopped = build_attempt_scheduler(list, {}, kNow);
  // Set right after building, with both candidates untried and the time within budget, so the flag
  // alone explains the empty results.
  stopped.stopped = true;
  EXPECT_FALSE(next_candidate(stopped, kNow).has_value());
  EXPECT_FALSE(vless_candidate_left(stopped));

  // Ten seconds below the maximum there is no room for 240 more, so the deadline has to stick at
  // the maximum instead of wrapping.
  auto late = build_attempt_scheduler(list, {}, std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(late.deadline, std::numeric_limits<std::uint64_t>::max());
}

TEST(AttemptScheduler, ExcludedKindsAreSkippedOthersStillComeOut) {
  const auto nt_a = candidate(K::wireGuardNt, 'w', 'a');
  const auto nt_b = candidate(K::wireGuardNt, 'w', 'b');
  const auto user_a = candidate(K::wireGuardUserspace, 'w', 'a');
  const auto vless_a = candidate(K::vlessReality, 'v', 'a');
  auto s = build_attempt_scheduler({nt_a, nt_b, user_a, vless_a}, {}, kNow);
  EXPECT_EQ(next_candidate(s, kNow), nt_a);
  // Exclusion takes effect in the middle of a run: nt_b is next in the order and untried, yet the
  // following calls pass over it.
  s.excluded_kinds.insert(K::wireGuardNt);  // the NT attempt found no adapter
  EXPECT_EQ(drain(s), (std::vector<PathCandidate>{user_a, vless_a}));
  // No VLESS path is left because the drain handed it out; its kind was not excluded.
  EXPECT_FALSE(vless_candidate_left(s));
}

TEST(AttemptScheduler, VlessLeftCountsTriedExcludedAndTheCap) {
  const auto vless = candidate(K::vlessReality, 'v', 'a');
  auto excluded = build_attempt_scheduler({vless}, {}, kNow);
  EXPECT_TRUE(vless_candidate_left(excluded));
  // The path is still untried, so the changed answer comes from the excluded kind alone.
  excluded.excluded_kinds.insert(K::vlessReality);
  EXPECT_FALSE(vless_candidate_left(excluded));

  auto capped = build_attempt_scheduler({vless}, {}, kNow);
  // The count is set by hand, which reaches the cap while the only VLESS path remains untried.
  capped.handed_out = 8;
  EXPECT_FALSE(vless_candidate_left(capped));

  auto none = build_attempt_scheduler({candidate(K::wireGuardNt, 'w', 'a')}, {}, kNow);
  EXPECT_FALSE(vless_candidate_left(none));
}

TEST(AttemptScheduler, TheOrderIsFixedAtBuildTimeOnTheInjectedClock) {
  // The system time starts `kNow` seconds after the epoch, so the clock overloads work with the
  // same numbers as the other tests.
  common::ManualClock clock(common::Clock::MonotonicTime{},
                            common::Clock::SystemTime{} + std::chrono::seconds(kNow));
  const auto a = candidate(K::wireGuardNt, 'w', 'a');
  const auto b = candidate(K::vlessReality, 'v', 'b');
  // The record is in its last fresh second at build time, which is enough to put the VLESS path
  // ahead of the NT path.
  auto s = build_attempt_scheduler({a, b}, {success(b, kNow - 604799)}, clock);
  clock.advance(std::chrono::seconds(239));
  // The memory has gone stale meanwhile; the order made at build time stands.
  EXPECT_EQ(next_candidate(s, clock), b);
  // 239 s and 1 s make up the budget of 240 s. The NT path has not been tried, so the empty result
  // comes from the deadline.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(next_candidate(s, clock).has_value());
}

}  // namespace
}  // namespace ovrim::connection
