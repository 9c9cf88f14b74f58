/*
 * Tests the daemon matching with fakes in place of the system: processes and socket owners held in
 * maps, a clock moved by hand, a probe whose answer the test sets, and a set of trusted paths.
 * Fixture tests make a rule set over these and ask it about flows built from a source port. The
 * first answer has to be chosen before the rule set is made, because its constructor already
 * probes. The default probe is tested apart, against a fake process list.
 */
#include "routing_core/apps/overlay_daemons.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "routing_core/apps/test_app_system.hpp"

namespace ovrim::routing_core {
namespace overlay_daemons_test {
namespace {

using test::FakeAppSystem;
using test::flow_from;

constexpr std::int64_t kSecond = 1'000'000'000;

// Case and slash direction do not matter, but the place does: the x86 ZeroTier image is listed
// under ProgramData and not under Program Files. A folder alone or a longer file name is no match,
// since whole paths are compared.
TEST(OverlayDaemons, OnlyTheExactInstalledPathsMatch) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\Program Files\\Tailscale\\tailscaled.exe", true},
      {"c:/PROGRAM FILES/tailscale/TAILSCALED.EXE", true},
      {"C:\\ProgramData\\ZeroTier\\One\\zerotier-one_x86.exe", true},
      {"C:\\Program Files\\ZeroTier\\One\\zerotier-one_x86.exe", false},
      {"C:\\Program Files\\Nebula\\nebula.exe", true},
      {"C:\\Users\\u\\nebula.exe", false},
      {"C:\\Program Files\\Tailscale", false},
      {"C:\\Program Files\\Tailscale\\tailscaled.exe.bak", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(overlay_path_matches(path), expected) << path;
  }
}

class OverlayTest : public ::testing::Test {
 protected:
  common::ManualClock clock{common::Clock::MonotonicTime(std::chrono::hours(1)), {}};
  std::shared_ptr<FakeAppSystem> system = std::make_shared<FakeAppSystem>();
  std::atomic<bool> answer{true};
  // Atomic like answer, because the probe task uses both from its own thread.
  std::atomic<int> probes{0};
  std::set<std::string> trusted_paths;

  std::shared_ptr<OverlayDaemons> make(std::chrono::milliseconds interval = kOverlayProbeInterval) {
    // The callbacks refer to the fixture, so the set must not outlive it; a set local to a test is
    // gone, and its task joined, before the fixture.
    return std::make_shared<OverlayDaemons>(
        "overlay-daemons", system, clock,
        [this] {
          ++probes;
          return answer.load();
        },
        [this](const std::string& p) { return trusted_paths.count(p) > 0; }, interval);
  }
  static bool match(OverlayDaemons& set, std::uint16_t port) {
    auto flow = flow_from(port);
    return set.match(flow);
  }
};

TEST_F(OverlayTest, InactiveSetsLookNothingUp) {
  answer = false;
  auto set = make();
  EXPECT_EQ(probes.load(), 1);  // one probe at creation
  EXPECT_FALSE(set->active());
  system->owners_by_port[5000] = {10};
  system->processes[10] = {1, kSecond, "C:\\Program Files\\Nebula\\nebula.exe"};
  EXPECT_FALSE(match(*set, 5000));
  EXPECT_EQ(system->owner_calls.load(), 0);
}

// Process 10 matches by itself and 11 through its parent 10; 12 lies in the wrong place, 13 has a
// listed path that is not trusted, and 14 gains nothing from its parent 13.
TEST_F(OverlayTest, InstalledProtectedDaemonsAndWhatTheyStartMatch) {
  const std::string installed = "C:\\Program Files\\Nebula\\nebula.exe";
  const std::string planted = "C:\\ProgramData\\ZeroTier\\One\\zerotier-one_x64.exe";
  trusted_paths = {installed};
  system->processes[10] = {1, kSecond, installed};
  system->processes[11] = {10, 2 * kSecond, "C:\\Program Files\\Nebula\\helper.exe"};
  system->processes[12] = {1, kSecond, "C:\\Users\\u\\nebula.exe"};
  system->processes[13] = {1, kSecond, planted};  // in place, but not protected
  system->processes[14] = {13, 2 * kSecond, "C:\\Users\\u\\tool.exe"};
  const std::vector<std::tuple<std::uint16_t, Pid, bool>> cases = {
      {5010, 10, true}, {5011, 11, true}, {5012, 12, false}, {5013, 13, false}, {5014, 14, false},
  };
  for (const auto& [port, pid, expected] : cases) system->owners_by_port[port] = {pid};
  auto set = make();
  ASSERT_TRUE(set->active());
  for (const auto& [port, pid, expected] : cases) {
    EXPECT_EQ(match(*set, port), expected) << pid;
  }
  // Cached for a second, then decided again (the process decision still holds).
  system->processes.erase(10);
  EXPECT_TRUE(match(*set, 5011));
  clock.advance(std::chrono::milliseconds(1001));
  EXPECT_TRUE(match(*set, 5011));
  EXPECT_FALSE(match(*set, 6000));  // no owner: no match
}

TEST_F(OverlayTest, TheProbeTaskFollowsTheDaemonsUntilClosed) {
  answer = false;
  auto set = make(std::chrono::milliseconds(5));
  EXPECT_FALSE(set->active());
  ASSERT_TRUE(set->start());
  ASSERT_TRUE(set->start());  // once only
  answer = true;
  // Waits up to 2000 times 5 ms, about 10 s, so a slow machine does not fail the test, while the
  // loop ends as soon as the task has seen the new answer.
  for (int i = 0; i < 2000 && !set->active(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(set->active());
  ASSERT_TRUE(set->close());
  ASSERT_TRUE(set->close());
  const int after_close = probes.load();
  answer = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // 30 ms is six intervals, in which a running task would have probed again.
  EXPECT_EQ(probes.load(), after_close);
  // Closing keeps the last answer, so the set stays active although the probe would now say no.
  EXPECT_TRUE(set->active());
}

class FakeProcessList final : public platform::attribution::ProcessTables {
 public:
  std::set<std::string> existing;
  std::optional<std::vector<std::string>> names;  // nothing: the snapshot fails
  int listings = 0;

  common::Status load_owner_tables() override { return {}; }
  common::Result<std::vector<platform::attribution::OwnerRow>> read_owner_table(
      platform::attribution::OwnerTable) override {
    return std::vector<platform::attribution::OwnerRow>{};
  }
  common::Result<platform::attribution::RawIdentity> query_identity(std::uint32_t) override {
    return common::make_error("not_found");
  }
  common::Result<std::string> query_image_path(std::uint32_t) override {
    return common::make_error("not_found");
  }
  common::Result<std::vector<std::string>> running_image_names() override {
    ++listings;
    if (!names) return common::make_error("unavailable");
    return *names;
  }
  bool path_exists(std::string_view p) override { return existing.count(std::string(p)) > 0; }
  common::Status verify_protected_image(std::string_view) override { return {}; }
};

TEST(OverlayProbe, InstalledAndRunning) {
  FakeProcessList tables;
  EXPECT_FALSE(default_overlay_probe(tables));
  EXPECT_EQ(tables.listings, 0);  // nothing installed: the process list is not read
  tables.existing = {std::string(kOverlayDaemonPaths[0])};
  tables.names = std::vector<std::string>{"System", "explorer.exe"};
  EXPECT_FALSE(default_overlay_probe(tables));
  // Image names are lowered before the comparison, so this one equals "tailscaled.exe".
  tables.names->push_back("TailScaleD.EXE");
  EXPECT_TRUE(default_overlay_probe(tables));
  tables.names.reset();  // the list cannot be read: counted as running
  EXPECT_TRUE(default_overlay_probe(tables));
}

}  // namespace
}  // namespace overlay_daemons_test
}  // namespace ovrim::routing_core
