/*
 * Checks the answer cache against a manual clock, so that expiry is tested to the second without
 * waiting. The helpers build responses with known TTLs; the tests then put them, move the clock or
 * touch entries, and look at what get still returns.
 */
#include "engine/dns/cache.hpp"

#include <gtest/gtest.h>

namespace ovrim::engine::dns {
namespace {

Record a_record(const char* name, std::uint32_t ttl) {
  return {name, kTypeA, kClassIn, ttl, {192, 0, 2, 1}};
}

Message answer(const char* name, std::uint32_t ttl) {
  Message q = make_query(name, kTypeA);
  Message r = make_response(q, kRcodeNoError);
  r.answers.push_back(a_record(name, ttl));
  // The longer TTL on the second record shows that the least one decides: with 60 and 160 the
  // entry must go at 60.
  r.answers.push_back(a_record(name, ttl + 100));
  return r;
}

// The data is two names, four 32-bit numbers of 1 and then the minimum, most significant byte
// first. cache_ttl reads only those last four bytes, so the rest just has to be present.
Record soa(std::uint32_t ttl, std::uint32_t minimum) {
  Record r{"test.", kTypeSoa, kClassIn, ttl, {}};
  auto ns = *name_to_wire("ns.test.");
  r.data = ns;
  r.data.insert(r.data.end(), ns.begin(), ns.end());
  for (int i = 0; i < 4; ++i) r.data.insert(r.data.end(), {0, 0, 0, 1});
  r.data.insert(r.data.end(),
                {static_cast<std::uint8_t>(minimum >> 24), static_cast<std::uint8_t>(minimum >> 16),
                 static_cast<std::uint8_t>(minimum >> 8), static_cast<std::uint8_t>(minimum)});
  return r;
}

TEST(DnsCache, KeepsAnAnswerForItsLeastTtl) {
  common::ManualClock clock;
  Cache cache(16, clock);
  const Message r = answer("Site.Test.", 60);
  cache.put(r.questions[0], r);
  Question lower{"site.test", kTypeA, kClassIn};
  auto hit = cache.get(lower);
  ASSERT_TRUE(hit) << "names compare without case and final dot";
  EXPECT_EQ(hit->answers[0].ttl, 60u);
  clock.advance(std::chrono::seconds(45));
  hit = cache.get(lower);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].ttl, 15u) << "the time spent in the cache is taken off";
  EXPECT_EQ(hit->answers[1].ttl, 115u);
  // 45 and 15 seconds make exactly 60, and an entry counts as expired once the clock reaches its
  // end.
  clock.advance(std::chrono::seconds(15));
  EXPECT_FALSE(cache.get(lower)) << "gone at 60 s";
  EXPECT_FALSE(cache.get({"site.test", kTypeAaaa, kClassIn}));
}

TEST(DnsCache, NegativeAnswersLiveForTheSoaMinimum) {
  common::ManualClock clock;
  Cache cache(16, clock);
  Message q = make_query("gone.test", kTypeA);
  Message nx = make_response(q, kRcodeNxDomain);
  cache.put(q.questions[0], nx);
  EXPECT_FALSE(cache.get(q.questions[0])) << "no SOA: not cached";
  nx.authority.push_back(soa(3600, 30));
  EXPECT_EQ(cache_ttl(nx), 30u);
  // The first put stored nothing, so this one starts the 30 seconds: still there at 29, gone at
  // 30.
  cache.put(q.questions[0], nx);
  clock.advance(std::chrono::seconds(29));
  EXPECT_TRUE(cache.get(q.questions[0]));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.get(q.questions[0]));
}

TEST(DnsCache, FailuresTruncationAndZeroTtlAreNotKept) {
  Message q = make_query("x.test", kTypeA);
  Message servfail = make_response(q, kRcodeServFail);
  EXPECT_EQ(cache_ttl(servfail), 0u);
  Message truncated = answer("x.test", 60);
  truncated.truncated = true;
  EXPECT_EQ(cache_ttl(truncated), 0u);
  EXPECT_EQ(cache_ttl(answer("x.test", 0)), 0u);
}

TEST(DnsCache, TheLeastRecentlyUsedGoesFirst) {
  common::ManualClock clock;
  Cache cache(2, clock);
  const Message a = answer("a.test", 60), b = answer("b.test", 60), c = answer("c.test", 60);
  cache.put(a.questions[0], a);
  cache.put(b.questions[0], b);
  // This get moves a to the front of the recency list, leaving b last. Without it, a would be the
  // one dropped when c arrives.
  EXPECT_TRUE(cache.get(a.questions[0]));
  cache.put(c.questions[0], c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.get(a.questions[0]));
  EXPECT_FALSE(cache.get(b.questions[0]));
  EXPECT_TRUE(cache.get(c.questions[0]));
}

}  // namespace
}  // namespace ovrim::engine::dns
