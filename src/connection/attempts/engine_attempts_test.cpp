// The attempt loop over a scripted back-end start: which candidates are tried, in which order,
// with which limits, and which failure ends the connect.

#include "connection/attempts/engine_attempts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connection/attempts/attempt_plan.hpp"
#include "connection/attempts/attempts_test_support.hpp"
#include "connection/config/handshake_clock.hpp"

namespace ovrim::connection {
namespace {

using testing::AttemptBench;
using testing::kNow;
using K = AdapterKind;

constexpr auto NT = K::wireGuardNt;
constexpr auto US = K::wireGuardUserspace;
constexpr auto GO = K::wireGuardGo;
constexpr auto VL = K::vlessReality;

// Mode names are matched exactly, so "Auto" and the empty text are refused. An unusable VLESS
// profile merely drops that kind in "auto", but it is an error in "vless", where no other kind is
// left.
TEST(AttemptPlan, ModesAndTheirKinds) {
  const std::vector<K> supported(kSupportedWireGuardKinds.begin(), kSupportedWireGuardKinds.end());
  struct Case {
    const char* mode;
    bool vless_usable;
    std::vector<K> kinds;
    const char* word;
  };
  const Case cases[] = {
      {"auto", true, {NT, US, GO, VL}, nullptr},  {"auto", false, {NT, US, GO}, nullptr},
      {"wireguard", true, {NT, US, GO}, nullptr}, {"vless", true, {VL}, nullptr},
      {"vless", false, {}, "vlessUnavailable"},   {"Auto", true, {}, "invalidConfiguration"},
      {"", true, {}, "invalidConfiguration"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_attempts(c.mode, supported, c.vless_usable);
    if (c.word) {
      EXPECT_EQ(plan.code(), c.word) << c.mode;
    } else {
      EXPECT_EQ(*plan, c.kinds) << c.mode;
    }
  }
  // An empty list is still a success: the supported list names no WireGuard kind, and VLESS does
  // not slip in through it although it is usable.
  EXPECT_EQ(*plan_attempts("wireguard", {VL}, true), std::vector<K>{});
  EXPECT_EQ(transport_label(VL), "vless");
  EXPECT_EQ(transport_label(NT), "wireguard");
  EXPECT_FALSE(transport_label(std::nullopt));
}

// One connect per case over one uplink (or two), with each kind's failures scripted.
TEST(AttemptLoop, WhatAFailureLeadsTo) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    const char* what;
    const char* mode;
    std::vector<std::string> networks;
    // Failure words per kind, used up one for each attempt of that kind whatever the uplink; an
    // attempt that finds none left succeeds. With one word for GO and two uplinks, GO fails on the
    // first and runs on the second.
    std::map<K, std::vector<std::string>> scripts;
    std::vector<K> tried;
    std::vector<std::string> tried_networks;  // empty: not checked
    const char* word;                         // nullptr: the last try succeeds
  };
  // The plain order takes the kinds on the first uplink before those on the second. In the last
  // case two uplinks and four kinds make 8 candidates: NT on a fails with dnsUnavailable, so both
  // VLESS candidates jump ahead, then US and GO on a and NT, US and GO on b follow. GO has one
  // scripted failure, so its second attempt, the eighth in all, succeeds.
  const Case cases[] = {
      {"routingFailed stops although candidates remain",
       "auto",
       {a},
       {{NT, {"routingFailed"}}},
       {NT},
       {},
       "routingFailed"},
      {"an unknown word stops as well",
       "wireguard",
       {a},
       {{NT, {"cancelled"}}},
       {NT},
       {},
       "cancelled"},
      {"adapterUnavailable rules the kind out on every uplink",
       "wireguard",
       {a, b},
       {{NT, {"adapterUnavailable"}},
        {US, {"dnsUnavailable", "dnsUnavailable"}},
        {GO, {"networkUnavailable"}}},
       {NT, US, GO, US, GO},
       {a, a, a, b, b},
       nullptr},
      {"candidates used up: the last failure",
       "wireguard",
       {a},
       {{NT, {"networkUnavailable"}}, {US, {"dnsUnavailable"}}, {GO, {"unsupportedBackend"}}},
       {NT, US, GO},
       {},
       "unsupportedBackend"},
      {"dnsUnavailable in auto moves VLESS first, the passed-over kinds follow in order",
       "auto",
       {a},
       {{NT, {"adapterUnavailable"}}, {US, {"dnsUnavailable"}}, {VL, {"dnsUnavailable"}}},
       {NT, US, VL, GO},
       {},
       nullptr},
      {"in wireguard mode dnsUnavailable defers nothing",
       "wireguard",
       {a},
       {{NT, {"dnsUnavailable"}}},
       {NT, US},
       {},
       nullptr},
      {"the deferred candidates are tried after the budget of 8 is used up",
       "auto",
       {a, b},
       {{NT, {"dnsUnavailable", "dnsUnavailable"}},
        {VL, {"dnsUnavailable", "dnsUnavailable"}},
        {US, {"dnsUnavailable", "dnsUnavailable"}},
        {GO, {"dnsUnavailable"}}},
       {NT, VL, VL, US, GO, NT, US, GO},
       {a, a, b, a, a, b, b, b},
       nullptr},
  };
  for (const auto& c : cases) {
    // A bench remembers a success and tries that path first on its next run, so cases that shared
    // one would start out of order.
    AttemptBench bench;
    bench.networks = c.networks;
    for (const auto& [kind, words] : c.scripts) bench.script(kind, words);
    const auto result = bench.run(c.mode);
    EXPECT_EQ(bench.kinds_tried(), c.tried) << c.what;
    if (!c.tried_networks.empty()) {
      std::vector<std::string> networks;
      for (const auto& call : bench.calls) networks.push_back(call.network);
      EXPECT_EQ(networks, c.tried_networks) << c.what;
    }
    if (c.word) {
      EXPECT_EQ(result.code(), c.word) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.code();
      EXPECT_EQ(result->path.adapter, c.tried.back()) << c.what;
    }
    // Attempts are numbered from 1 in the order of the calls, and a candidate that is ruled out
    // takes no number: once NT is unavailable, US on the second uplink is attempt 4, not 5.
    for (std::size_t i = 0; i < bench.calls.size(); ++i) {
      EXPECT_EQ(bench.calls[i].attempt, i + 1) << c.what;
      EXPECT_EQ(bench.calls[i].backend, backend_name(bench.calls[i].kind)) << c.what;
    }
  }
}

// NT's adapterUnavailable does not bring VLESS forward, so US still comes second; its
// dnsUnavailable does, and VLESS overtakes GO. One run thus covers WireGuard before VLESS, VLESS
// itself and WireGuard after it.
TEST(AttemptLoop, VlessFallbackStageAndCoreProbeLimits) {
  AttemptBench bench;
  bench.script(NT, {"adapterUnavailable"});
  bench.script(US, {"dnsUnavailable"});
  bench.script(VL, {"dnsUnavailable"});
  ASSERT_TRUE(bench.run("auto"));
  ASSERT_EQ(bench.kinds_tried(), (std::vector<K>{NT, US, VL, GO}));
  // "fallback" before the VLESS attempt, after the two failed WireGuard attempts, and only then.
  EXPECT_EQ(bench.fallback_calls, std::vector<std::size_t>{2});
  // While a VLESS candidate is left, WireGuard gives up fast; afterwards no time-out applies.
  EXPECT_EQ(bench.calls[0].limits, kFastCoreProbe);
  // US still has the VLESS candidate behind it, so it gets 2 attempts of 900 ms, 1.8 s in all, in
  // place of 3 attempts of 3 s.
  EXPECT_EQ(bench.calls[1].limits, kFastCoreProbe);
  EXPECT_EQ(bench.calls[2].limits, kDefaultCoreProbe);
  // GO is a WireGuard kind like the first two, but with VLESS used up it gets the full limits.
  EXPECT_EQ(bench.calls[3].limits, kDefaultCoreProbe);
  EXPECT_EQ(kFastCoreProbe.attempts, 2);
  EXPECT_EQ(*kFastCoreProbe.timeout, std::chrono::milliseconds(900));

  // A VLESS attempt that is tried first, before any WireGuard failure, sets no stage.
  AttemptBench vless_only;
  ASSERT_TRUE(vless_only.run("vless"));
  EXPECT_EQ(vless_only.kinds_tried(), std::vector<K>{VL});
  EXPECT_TRUE(vless_only.fallback_calls.empty());
}

TEST(AttemptLoop, TheTokenEndsTheConnectBetweenAttempts) {
  {
    // The deadline comes from the connect task, before the scheduler's own budget runs out.
    AttemptBench bench;
    // Two attempts of 75 s bring the clock to the deadline at 150 s, and reaching it already
    // counts as passed. The token's word then replaces the dnsUnavailable of the last attempt, and
    // GO, though still a candidate, is not started.
    bench.deadline = bench.clock.monotonic_now() + std::chrono::seconds(150);
    bench.per_attempt = std::chrono::seconds(75);
    bench.script(NT, {"dnsUnavailable"});
    bench.script(US, {"dnsUnavailable"});
    EXPECT_EQ(bench.run("wireguard").code(), "connectionTimedOut");
    EXPECT_EQ(bench.kinds_tried(), (std::vector<K>{NT, US}));
  }
  {
    AttemptBench bench;
    // "Auto" is itself an invalid mode, so "cancelled" can come back only if the token is asked
    // before the mode is looked at.
    bench.cancelled = true;
    EXPECT_EQ(bench.run("Auto").code(), "cancelled");  // before any other check
    EXPECT_TRUE(bench.calls.empty());
  }
  {
    // The scheduler hands out nothing 240 s after it was built: the last failure stands.
    AttemptBench bench;
    // A deadline of one hour keeps the token check out of play. The first attempt alone uses up
    // the 240 s, so US and GO get no turn and the caller sees NT's own failure word.
    bench.deadline = bench.clock.monotonic_now() + std::chrono::hours(1);
    bench.per_attempt = std::chrono::seconds(240);
    bench.script(NT, {"dnsUnavailable"});
    EXPECT_EQ(bench.run("wireguard").code(), "dnsUnavailable");
    EXPECT_EQ(bench.kinds_tried(), std::vector<K>{NT});
  }
}

TEST(AttemptLoop, ChecksBeforeAnyAttempt) {
  struct Case {
    const char* what;
    const char* mode;
    bool with_vless;
    std::uint64_t profile_lease, vless_lease;
    bool no_uplink;
    const char* word;
    std::vector<K> tried;
  };
  // A lease that expires at kNow counts as passed, while kNow + 10 is valid. In "auto" the
  // WireGuard lease must hold even beside a valid VLESS one, whereas a passed VLESS lease just
  // removes that kind; in "vless" it ends the connect.
  const Case cases[] = {
      {"mode differs in case",
       "Wireguard",
       true,
       kNow + 10,
       kNow + 10,
       false,
       "invalidConfiguration",
       {}},
      {"vless mode without a VLESS profile",
       "vless",
       false,
       kNow + 10,
       0,
       false,
       "vlessUnavailable",
       {}},
      {"vless mode with a passed VLESS lease",
       "vless",
       true,
       kNow + 10,
       kNow,
       false,
       "expired",
       {}},
      {"auto with a passed WireGuard lease", "auto", true, kNow, kNow + 10, false, "expired", {}},
      {"auto with a passed VLESS lease tries WireGuard only",
       "auto",
       true,
       kNow + 10,
       kNow,
       false,
       nullptr,
       {NT}},
      {"no uplink reaches the server",
       "auto",
       true,
       kNow + 10,
       kNow + 10,
       true,
       "networkUnavailable",
       {}},
  };
  for (const auto& c : cases) {
    AttemptBench bench;
    bench.with_vless = c.with_vless;
    bench.profile.lease_expires_at = c.profile_lease;
    bench.vless.lease_expires_at = c.vless_lease;
    if (c.no_uplink) bench.networks.clear();
    const auto result = bench.run(c.mode);
    if (c.word) {
      EXPECT_EQ(result.code(), c.word) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what;
    }
    EXPECT_EQ(bench.kinds_tried(), c.tried) << c.what;
  }
  AttemptBench bad_profile;
  // The mode is valid and the bench has an uplink by default, so the word can come from the MTU
  // alone.
  bad_profile.profile.mtu = 9000;
  EXPECT_EQ(bad_profile.run("auto").code(), "invalidConfiguration");
}

// The persisted handshake clock may lie at most 2 s ahead of the system clock.
TEST(AttemptLoop, NtClockRule) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> clock_ns;
    std::optional<std::uint64_t> seed;
    bool allowed;
  };
  // The file holds nanoseconds, which are cut down to whole seconds before the comparison. (kNow +
  // 3) * kBillion - 1 becomes kNow + 2 and is allowed; one nanosecond more becomes kNow + 3 and is
  // refused. The seed is in seconds already, and a missing clock or seed sets no limit.
  const Case cases[] = {
      {"no clock file, no seed", std::nullopt, std::nullopt, true},
      {"clock 2 s ahead", (kNow + 2) * kBillion, std::nullopt, true},
      {"clock 2.999 s ahead counts whole seconds", (kNow + 3) * kBillion - 1, std::nullopt, true},
      {"clock 3 s ahead", (kNow + 3) * kBillion, std::nullopt, false},
      {"seed 3 s ahead, no clock", std::nullopt, kNow + 3, false},
      {"seed 2 s ahead", std::nullopt, kNow + 2, true},
      {"the larger of seed and clock decides", (kNow + 3) * kBillion, kNow, false},
      {"a clock far in the past", kBillion, std::nullopt, true},
  };
  for (const auto& c : cases) {
    AttemptBench bench;
    bench.profile.handshake_seed = c.seed;
    const auto routing = bench.folder.path() / "routing";
    std::filesystem::create_directories(routing);
    if (c.clock_ns) {
      // The path is derived from the folder and the key. The temporary stream closes at the end of
      // this statement, so the number is written out before the rule reads it.
      std::ofstream(handshake_clock_path(routing, testing::kPrivateKey)) << *c.clock_ns;
    }
    const std::string key(testing::kPrivateKey);
    const std::optional<pipe::VlessProfile> none;
    AttemptRequest request{bench.profile, key, none, bench.policy, "wireguard", false};
    EXPECT_EQ(nt_clock_allows(request, routing, kNow), c.allowed) << c.what;
    // The rule decides whether the NT adapter is tried at all.
    const auto result = bench.run("wireguard");
    ASSERT_TRUE(result) << c.what;
    // A refusal costs no attempt: the loop passes NT over and begins with US, the next kind in the
    // plan.
    EXPECT_EQ(bench.kinds_tried().front(), c.allowed ? NT : US) << c.what;
  }
}

TEST(AttemptLoop, NoNtAdapterWhileProtectionWasArmed) {
  for (const char* mode : {"auto", "wireguard"}) {
    AttemptBench bench;
    bench.protection_active = true;
    // The kinds other than NT are made to fail, so the loop has to go through its whole list; an
    // NT candidate left in it would be reached and show up in the calls.
    bench.script(US, {"dnsUnavailable"});
    bench.script(GO, {"dnsUnavailable"});
    bench.script(VL, {"dnsUnavailable"});
    (void)bench.run(mode);
    for (const auto& call : bench.calls) EXPECT_NE(call.kind, NT) << mode;
  }
}

TEST(AttemptLoop, ASuccessIsRememberedAndTriedFirstNextTime) {
  AttemptBench bench;
  // These two failures are used up by the first connect, so in the second one NT and US would both
  // succeed if they were tried.
  bench.script(NT, {"dnsUnavailable"});
  bench.script(US, {"dnsUnavailable"});
  const auto first = bench.run("wireguard");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path.adapter, GO);
  const auto file = bench.folder.path() / "routing" / "successful-paths.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The second argument takes the place of the path protection check and accepts any path, so the
  // bench's folder need not be a protected one.
  const auto remembered = load_successful_paths(
      file, [](const std::filesystem::path&) -> common::Status { return {}; });
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].path, first->path);
  EXPECT_EQ(remembered[0].verified_at, kNow + 3);  // read after the third attempt

  // The next connect begins with the remembered path, although NT would now work.
  bench.calls.clear();
  const auto second = bench.run("wireguard");
  ASSERT_TRUE(second);
  EXPECT_EQ(bench.kinds_tried(), std::vector<K>{GO});
}

}  // namespace
}  // namespace ovrim::connection
