/*
 * Drives the handshake clock with a manual clock, a temporary folder and a map in place of the
 * environment, then compares labels and the saved file with exact numbers. A new HandshakeClock on
 * the same file plays a restart. Moving the system time and the monotonic time separately shows
 * which of them counts at take-up and which afterwards.
 */
#include "routing_core/handshake_clock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::routing_core {
namespace handshake_clock_test {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000;  // seconds

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Member order matters: the file path is built from the folder, and the environment map from the
// file path.
struct ClockFixture : ::testing::Test {
  platform::testing::TempFolder folder;
  std::filesystem::path file = folder.path() / "handshake-clock-test";
  common::ManualClock clock{common::Clock::MonotonicTime(seconds(1000)),
                            common::Clock::SystemTime(seconds(kNow))};
  std::map<std::string, std::string, std::less<>> env{{"OVRIM_HANDSHAKE_CLOCK", file.string()}};

  EnvironmentReader reader() {
    // Looks the map up on each call, so a test can change a variable while a HandshakeClock is in
    // use.
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  std::int64_t saved() { return std::stoll(read_text(file)); }
};

TEST_F(ClockFixture, LabelLayout) {
  const auto label = engine::tai64n_label(kNow * kS + 0x12345678);
  // 1800000000 is 0x6b49d200; the label adds 2^62 and 10 seconds, giving 0x6b49d20a in the low
  // half. Of the nanoseconds 0x12345678 only the top byte 0x12 is kept.
  const engine::Tai64nLabel expected{0x40, 0, 0, 0, 0x6b, 0x49, 0xd2, 0x0a, 0x12, 0, 0, 0};
  EXPECT_EQ(label, expected);
}

TEST_F(ClockFixture, WithoutAFileTheFirstLabelIsNowAndTheFileHoldsIt) {
  HandshakeClock c(clock, reader());
  auto label = c.NextHandshakeTimestamp();
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, engine::tai64n_label(kNow * kS));
  EXPECT_EQ(read_text(file), std::to_string(kNow * kS));
}

TEST_F(ClockFixture, WithoutTheVariableNothingIsReadOrWritten) {
  env.clear();
  HandshakeClock c(clock, reader());
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ClockFixture, RestartsOnACorrectClockDoNotDrift) {
  engine::Tai64nLabel previous{};
  for (int i = 0; i < 10; ++i) {
    HandshakeClock c(clock, reader());  // a new run of the routing core
    auto label = c.NextHandshakeTimestamp();
    ASSERT_TRUE(label);
    EXPECT_GT(*label, previous);
    previous = *label;
    clock.advance(seconds(5));
  }
  // The tenth run happens after nine advances of 5 seconds, so 45 is saved; the last advance is
  // followed by no call.
  EXPECT_EQ(saved(), (kNow + 45) * kS);
}

TEST_F(ClockFixture, ASavedValueInTheFutureIsTakenUpAndAClockSetBackStepsBy2To24) {
  write_text(file, std::to_string((kNow + 3600) * kS));
  clock.set_system(common::Clock::SystemTime(seconds(1'600'000'000)));
  HandshakeClock c(clock, reader());
  auto first = c.NextHandshakeTimestamp();
  ASSERT_TRUE(first);
  // The base equals the saved time and nothing has elapsed, so the result would repeat the last
  // time and one step is added.
  EXPECT_EQ(saved(), (kNow + 3600) * kS + kHandshakeStepNanoseconds);
  // Within the same label, the next initiation steps again; the monotonic clock moves it on.
  clock.advance(nanoseconds(1000));
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  EXPECT_EQ(saved(), (kNow + 3600) * kS + 2 * kHandshakeStepNanoseconds);
  // A wall clock stepped back while running changes nothing: the monotonic difference counts.
  clock.set_system(common::Clock::SystemTime(seconds(1'000'000'000)));
  clock.advance(seconds(10));
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  // Elapsed time is 10 s and 1000 ns since the take-up, well past the two steps of about 34 ms
  // together, so base plus elapsed applies again and the steps do not add up.
  EXPECT_EQ(saved(), (kNow + 3600) * kS + 1000 + 10 * kS);
}

TEST_F(ClockFixture, DamagedFilesReadAsNoValueAndTheSeedIsTheFloor) {
  // The space and the line break around the number check that the seed is trimmed.
  std::string seed(" ");
  seed += std::to_string(kNow + 100);
  seed += "\n";
  env["OVRIM_HANDSHAKE_SEED"] = seed;
  for (const std::string& text :
       {std::string(), std::string("letters"), std::string("-5"), std::string("0"),
        std::string("\0\0", 2), std::string(" 99999999999999999 ")}) {
    write_text(file, text);
    HandshakeClock c(clock, reader());
    auto label = c.NextHandshakeTimestamp();
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, engine::tai64n_label((kNow + 100) * kS));
    EXPECT_EQ(read_text(file), std::to_string((kNow + 100) * kS));
  }
}

TEST_F(ClockFixture, TheSameLabelTwiceBecomesTheFirstPlus2To24) {
  HandshakeClock c(clock, reader());
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  clock.advance(nanoseconds(5));
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  // 5 ns later the label is still the same, so the saved time is the first plus one step, not the
  // first plus 5.
  EXPECT_EQ(saved(), kNow * kS + kHandshakeStepNanoseconds);
}

TEST_F(ClockFixture, AFileThatCannotBeWrittenReturnsNoValueAndKeepsTheLast) {
  env["OVRIM_HANDSHAKE_CLOCK"] = (folder.path() / "missing" / "clock").string();
  HandshakeClock c(clock, reader());
  EXPECT_FALSE(c.NextHandshakeTimestamp());
  // The failed save recorded no last time, so the second call meets the same error instead of
  // going on from an unsaved value.
  EXPECT_FALSE(c.NextHandshakeTimestamp()) << "every initiation fails, nothing is sent";

  // The new path makes the same object take up its state again, this time for a file that can be
  // written.
  env["OVRIM_HANDSHAKE_CLOCK"] = file.string();
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  // The file turns into a folder: the write fails and the saved value stays what it was.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  clock.advance(seconds(1));
  // The state is already held, so the file is not read again; here it is the write that fails.
  EXPECT_FALSE(c.NextHandshakeTimestamp());
  std::filesystem::remove(file);
  clock.advance(seconds(1));
  ASSERT_TRUE(c.NextHandshakeTimestamp());
  // Two seconds after the take-up; the failed call in between left no trace in the result.
  EXPECT_EQ(saved(), (kNow + 2) * kS);
}

TEST_F(ClockFixture, AFolderInPlaceOfTheFileFailsTheTakeUp) {
  std::filesystem::create_directory(file);
  HandshakeClock c(clock, reader());
  // Unlike the write failure above, a new clock must first read the path, and anything but a
  // regular file stops it there.
  EXPECT_FALSE(c.NextHandshakeTimestamp());
}

TEST_F(ClockFixture, ConcurrentCallersGetDistinctIncreasingLabels) {
  HandshakeClock c(clock, reader());
  std::vector<std::future<std::vector<engine::Tai64nLabel>>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [&c] {
      std::vector<engine::Tai64nLabel> got;
      for (int i = 0; i < 10; ++i) {
        auto label = c.NextHandshakeTimestamp();
        if (label) got.push_back(*label);
      }
      return got;
    }));
  }
  std::set<engine::Tai64nLabel> all;
  for (auto& f : callers) {
    const auto got = f.get();
    ASSERT_EQ(got.size(), 10u);
    // Sorting alone would let equal labels pass; the count of 40 in the set rules out duplicates.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    all.insert(got.begin(), got.end());
  }
  EXPECT_EQ(all.size(), 40u);
  // The clock stands still, so the first call saves the start time and the other 39 add one step
  // each.
  EXPECT_EQ(saved(), kNow * kS + 39 * kHandshakeStepNanoseconds);
}

}  // namespace
}  // namespace handshake_clock_test
}  // namespace ovrim::routing_core
