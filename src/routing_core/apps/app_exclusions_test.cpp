/*
 * Runs the exclusions against a fake process table and a clock that moves only when told to, so
 * that ancestry, cache expiry and reloads can be checked exactly. The fixture writes the list
 * file, creates the set from it and asks about flows by source port; the fake maps the port to its
 * owner and counts the owner lookups. That count is how the tests tell a cached answer from a
 * fresh one. The last test drives the decision caches directly to check their limits.
 */
#include "routing_core/apps/app_exclusions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/runtime.hpp"
#include "platform/testing/temp_folder.hpp"
#include "routing_core/apps/test_app_system.hpp"

namespace ovrim::routing_core {
namespace app_exclusions_test {
namespace {

using test::FakeAppSystem;
using test::flow_from;

constexpr std::int64_t kSecond = 1'000'000'000;

class AppExclusionsTest : public ::testing::Test {
 protected:
  engine::Runtime runtime;
  common::ManualClock clock{common::Clock::MonotonicTime(std::chrono::hours(1)), {}};
  // Built from the runtime and the clock, so it must stay declared after them.
  engine::Context ctx{runtime, clock};
  platform::testing::TempFolder folder;
  std::shared_ptr<FakeAppSystem> system = std::make_shared<FakeAppSystem>();

  // Always writes the same path, so a call after make() replaces the file the existing set reads.
  // The tests then call reload() themselves and do not wait for the file watcher.
  std::filesystem::path write(std::string_view text) {
    const auto path = folder.path() / "apps.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  // Returns null after recording the failure.
  std::shared_ptr<AppExclusions> make(std::string_view text) {
    engine::RuleSetOptions options;
    options.type = "local";
    options.tag = "apps";
    options.format = "source";
    options.path = write(text).string();
    auto set = AppExclusions::create(ctx, options, system);
    EXPECT_TRUE(set);
    return set ? *set : nullptr;
  }
  // Builds a new flow on each call; the same port gives the same flow key, so a repeated call can
  // be answered from the cache.
  bool match(AppExclusions& set, std::uint16_t port) {
    auto flow = flow_from(port);
    return set.match(flow);
  }
};

constexpr std::string_view kLauncherList =
    R"({"rules":[{"process_path":["C:\\Launcher\\launcher.exe"]}],"version":3})";

TEST_F(AppExclusionsTest, EmptyListsMatchNothingWithoutLookingUpOwners) {
  system->owners_by_port[5000] = {100};
  system->processes[100] = {1, kSecond, "C:\\Launcher\\launcher.exe"};
  // No rules at all, a path that is not absolute, and a rule without paths: each must leave the
  // list empty, so match() returns before it asks for an owner.
  for (const char* text :
       {R"({"rules":[],"version":3})", R"({"rules":[{"process_path":["x"]}],"version":3})",
        R"({"rules":[{"process_path":[]}],"version":3})"}) {
    auto set = make(text);
    ASSERT_TRUE(set) << text;
    EXPECT_FALSE(match(*set, 5000)) << text;
  }
  EXPECT_EQ(system->owner_calls.load(), 0);
  engine::RuleSetOptions missing;
  missing.tag = "apps";
  missing.path = (folder.path() / "none.json").string();
  EXPECT_FALSE(AppExclusions::create(ctx, missing, system));
}

// Each process is given as parent, start time and path. The walk goes upwards and accepts a parent
// only if it started before its child: 30 (3 s) leads to 20 (2 s) and then to the listed 10 (1 s),
// while 40 (4 s) stops at once because 11 started at 9 s.
TEST_F(AppExclusionsTest, OwnerAndLiveAncestorsDecide) {
  // launcher (10) started first; its child browser (20); a renderer (30) under the browser.
  system->processes[10] = {1, 1 * kSecond, "C:\\Launcher\\launcher.exe"};
  system->processes[20] = {10, 2 * kSecond, "C:\\Browser\\browser.exe"};
  system->processes[30] = {20, 3 * kSecond, "C:\\Browser\\renderer.exe"};
  // 40's parent id 11 now belongs to a process started after 40: not its parent.
  system->processes[11] = {1, 9 * kSecond, "C:\\Launcher\\launcher.exe"};
  system->processes[40] = {11, 4 * kSecond, "C:\\Browser\\browser.exe"};
  // 50's parent 12 has exited.
  system->processes[50] = {12, 5 * kSecond, "C:\\Browser\\browser.exe"};
  // 60 is the listed launcher's parent: a listed child does not cover its parent.
  system->processes[60] = {1, kSecond / 2, "C:\\Shell\\shell.exe"};
  // 60 started half a second before 10, so it is a true parent. The link is there to show that a
  // match on 10 does not spread upwards to 60.
  system->processes[10].parent = 60;
  // 70's path cannot be read.
  system->processes[70] = {10, 6 * kSecond, std::nullopt};
  // 70 has the listed launcher as its parent and still must not match: its own unreadable path
  // ends the decision as a failure before the ancestors can help.
  const std::vector<std::tuple<std::uint16_t, Pid, bool>> cases = {
      {5010, 10, true},  {5030, 30, true},  {5040, 40, false},
      {5050, 50, false}, {5060, 60, false}, {5070, 70, false},
  };
  for (const auto& [port, pid, expected] : cases) system->owners_by_port[port] = {pid};
  auto set = make(kLauncherList);
  for (const auto& [port, pid, expected] : cases) {
    EXPECT_EQ(match(*set, port), expected) << "pid " << pid;
  }
  const auto status = set->app_status();
  // The matches are 10 and 30, the non-matches 40, 50 and 60.
  EXPECT_EQ(status.matched_flows, 2u);
  EXPECT_EQ(status.unmatched_flows, 3u);
  EXPECT_EQ(status.lookup_failures, 1u);  // 70: its own path unreadable
}

TEST_F(AppExclusionsTest, TheOwnerAndEightAncestorsAreExamined) {
  // A chain 100 (listed) <- 101 <- ... <- 109: 108 is 8 levels below, 109 nine.
  system->processes[100] = {1, kSecond, "C:\\Launcher\\launcher.exe"};
  for (Pid pid = 101; pid <= 109; ++pid) {
    // The start times rise with the pid, from 2 s for 101 to 10 s for 109, so every link passes as
    // a true parent and only the depth limit can end the walk.
    system->processes[pid] = {pid - 1, (pid - 99) * kSecond, "C:\\Other\\child.exe"};
    system->owners_by_port[static_cast<std::uint16_t>(6000 + pid)] = {pid};
  }
  auto set = make(kLauncherList);
  EXPECT_TRUE(match(*set, 6108));
  // The eighth ancestor of 109 is 101, one short of the listed 100. Its parent 108 has just been
  // decided as a match, so this also shows that a parent's remembered decision is not handed down
  // to the child.
  EXPECT_FALSE(match(*set, 6109));
}

TEST_F(AppExclusionsTest, DecisionsAreCachedUntilExpiryOrReload) {
  system->processes[10] = {1, kSecond, "C:\\Launcher\\launcher.exe"};
  system->processes[20] = {10, 2 * kSecond, "C:\\Browser\\browser.exe"};
  system->owners_by_port[5020] = {20};
  system->owners_by_port[5021] = {20};
  auto set = make(kLauncherList);
  // First owner lookup. It stores a decision for the flow and one for process 20, reached through
  // its parent 10.
  EXPECT_TRUE(match(*set, 5020));
  // The launcher exits: the browser keeps its process decision, the cached flow its answer.
  system->processes.erase(10);
  EXPECT_TRUE(match(*set, 5020));
  EXPECT_EQ(system->owner_calls.load(), 1);
  EXPECT_TRUE(match(*set, 5021));  // new flow, same process start: the process decision holds
  // Just over a second, enough for the cached flow to expire, while the decision for process 20 is
  // still held.
  clock.advance(std::chrono::milliseconds(1001));
  EXPECT_TRUE(match(*set, 5020));
  // One lookup for 5020, one for 5021 and one for 5020 after the expiry; the repeated call in
  // between made none.
  EXPECT_EQ(system->owner_calls.load(), 3);
  // The same three lookups, since the answer from the cache is not counted.
  EXPECT_EQ(set->app_status().matched_flows, 3u);

  // A rewritten file: new digest, one more reload, every earlier decision gone.
  const auto before = set->app_status();
  // The folder entry would cover the launcher's path, but process 10 no longer exists and the
  // browser lies outside the folder.
  write(R"({"rules":[{"process_path":["C:\\Launcher"]}],"version":3})");
  set->reload();
  const auto after = set->app_status();
  EXPECT_NE(after.digest, before.digest);
  EXPECT_EQ(after.reloads, before.reloads + 1);
  EXPECT_EQ(set->decisions().flows_held(), 0u);
  EXPECT_EQ(set->decisions().processes_held(), 0u);
  EXPECT_FALSE(match(*set, 5020));  // decided afresh: the launcher is gone
}

TEST_F(AppExclusionsTest, FailedLookupsCountAndAreCachedAsNonMatches) {
  auto set = make(kLauncherList);
  EXPECT_FALSE(match(*set, 7000));  // no owner
  EXPECT_FALSE(match(*set, 7000));
  EXPECT_EQ(system->owner_calls.load(), 1);
  auto udp = flow_from(7001, engine::Network::kUdp);
  // A destination given by name yields no flow key, so match() returns before the cache and the
  // lookup, and no counter moves.
  udp.destination = engine::Destination::name("example.com", 443);
  EXPECT_FALSE(set->match(udp));  // not an address: never looked up
  EXPECT_EQ(system->owner_calls.load(), 1);
  const auto status = set->app_status();
  // Port 7000 was asked twice but failed only once; the second answer came from the cache.
  EXPECT_EQ(status.lookup_failures, 1u);
  EXPECT_EQ(status.entries, 1u);
  // The first read inside create() already counts as a reload.
  EXPECT_EQ(status.reloads, 1u);
}

TEST_F(AppExclusionsTest, AnInvalidFileWithdrawsEveryEntry) {
  system->processes[10] = {1, kSecond, "C:\\Launcher\\launcher.exe"};
  system->owners_by_port[5010] = {10};
  auto set = make(kLauncherList);
  EXPECT_TRUE(match(*set, 5010));
  write(R"({"rules":[{"process_path":["relative.exe"]}],"version":3})");
  set->reload();
  // The earlier match for this flow cannot show through, because an empty list answers before the
  // cache is consulted.
  EXPECT_FALSE(match(*set, 5010));
  EXPECT_EQ(set->app_status().entries, 0u);
  EXPECT_EQ(set->app_status().digest, "");
}

TEST(ProcessDecisions, CachesNeverGrowPastTheirLimits) {
  FakeAppSystem system;
  ProcessDecisions decisions;
  const auto accept_all = [](const std::string&) { return true; };
  // Goes five processes past the limit and checks the size after each one, so even a brief
  // overshoot would be noticed.
  for (Pid pid = 10; pid < 10 + static_cast<Pid>(kMaxProcessDecisions) + 5; ++pid) {
    system.processes[pid] = {1, pid, "C:\\x.exe"};
    ASSERT_TRUE(decisions.match_process(system, pid, accept_all, 0));
    EXPECT_LE(decisions.processes_held(), kMaxProcessDecisions);
  }
  const common::Clock::MonotonicTime t0{};
  for (std::uint16_t port = 1; port <= kMaxFlowDecisions; ++port) {
    AppFlowKey key;
    key.source.port = port;
    decisions.store_flow(key, true, t0, 0);
  }
  EXPECT_EQ(decisions.flows_held(), kMaxFlowDecisions);
  // Port 65000 has to lie outside the range filled above, or the store would replace an entry
  // instead of adding one.
  AppFlowKey extra;
  extra.source.port = 65000;
  // Full of live entries: emptied, then the new one stored.
  decisions.store_flow(extra, true, t0, 0);
  EXPECT_EQ(decisions.flows_held(), 1u);
  // Expired entries go first when the cache is full again.
  for (std::uint16_t port = 1; port < kMaxFlowDecisions; ++port) {
    AppFlowKey key;
    key.source.port = port;
    // With the one entry already held, these fill the cache to its limit again. Ports 1 to 9 are
    // stamped t0 and the others 900 ms later.
    decisions.store_flow(key, true, t0 + std::chrono::milliseconds(port < 10 ? 0 : 900), 0);
  }
  decisions.store_flow(extra, false, t0 + std::chrono::milliseconds(1500), 0);
  // At 1500 ms the nine early ports and the old entry for port 65000 have expired, while the rest
  // are 600 ms old and stay. Ten leave and the new one is added: the limit - 10 + 1.
  EXPECT_EQ(decisions.flows_held(), kMaxFlowDecisions - 9);
}

}  // namespace
}  // namespace app_exclusions_test
}  // namespace ovrim::routing_core
