// The client's pure rules: the pipe owner check on the SID text as read, and the clamp of the
// blocking open's waits.

#include "pipe/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pipe/exchange.hpp"

namespace ovrim::pipe {
namespace {

// Widens char by char without decoding, so it suits only ASCII literals such as the SIDs below.
std::u16string units(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Each row gives the SID text as read, or nullopt when none was read, with the code word expected
// back. Only the exact text S-1-5-18 is accepted: a shorter prefix, an added suffix and a missing
// SID are all denied.
TEST(ServiceOwner, RuleTable) {
  struct Case {
    const char* name;
    std::optional<std::u16string> sid;
    std::string expected;  // "" for accepted
  };
  // The prefix is 9 units, so 9 + 182 = 191; one more digit gives 192, where the expected code
  // changes from denial to invalidConfiguration.
  const std::u16string long_sid_191 = units("S-1-5-21-") + std::u16string(182, u'1');
  const std::u16string long_sid_192 = long_sid_191 + u"1";
  const Case cases[] = {
      {"system", units("S-1-5-18"), ""},
      {"unreadable", std::nullopt, "permissionDenied"},
      {"user", units("S-1-5-21-0-0-0-1000"), "permissionDenied"},
      {"administrators", units("S-1-5-32-544"), "permissionDenied"},
      {"system_prefix_only", units("S-1-5-1"), "permissionDenied"},
      {"system_with_suffix", units("S-1-5-18-1"), "permissionDenied"},
      {"empty", units(""), "permissionDenied"},
      {"191_units", long_sid_191, "permissionDenied"},
      {"192_units", long_sid_192, "invalidConfiguration"},
      {"lone_high_surrogate", u"S-1-5-18\xD800", "invalidConfiguration"},
      {"lone_low_surrogate", u"\xDC00S-1-5-18", "invalidConfiguration"},
      {"surrogate_pair", u"S-1-5-\xD83D\xDE00", "permissionDenied"},
  };
  for (const auto& c : cases) {
    const auto status = check_service_owner(c.sid);
    // The row's name is printed on failure, since the loop would otherwise not show which case
    // broke.
    EXPECT_EQ(status.ok() ? std::string() : status.code(), c.expected) << c.name;
  }
}

TEST(BlockingOpen, WaitSliceStaysBetween1And250Milliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(pipe_wait_slice(milliseconds(2000)), milliseconds(250));
  EXPECT_EQ(pipe_wait_slice(milliseconds(251)), milliseconds(250));
  EXPECT_EQ(pipe_wait_slice(milliseconds(250)), milliseconds(250));
  EXPECT_EQ(pipe_wait_slice(milliseconds(17)), milliseconds(17));
  // 999999 ns is just under one millisecond and would truncate to 0, so this pins the lower clamp
  // for a nonzero remainder.
  EXPECT_EQ(pipe_wait_slice(nanoseconds(999999)), milliseconds(1));
  EXPECT_EQ(pipe_wait_slice(nanoseconds(0)), milliseconds(1));
}

TEST(RequestBuffer, WipeZeroesTheWholeCapacityThenReleases) {
  common::SecretBytes buffer;
  buffer.reserve(300);
  // 200 bytes fit in the reserved 300, so the allocation stays and there is a tail past the
  // content to fill.
  buffer.assign(200, 0xAB);
  // Past the content but inside the capacity the buffer may still hold an earlier, longer text.
  std::fill(buffer.data() + buffer.size(), buffer.data() + buffer.capacity(), 0xCD);
  zero_whole_capacity(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  // Clearing keeps the allocation, so the check below can cover the old content and the tail
  // alike.
  ASSERT_GE(buffer.capacity(), 300u);
  const std::uint8_t* raw = buffer.data();
  EXPECT_TRUE(std::all_of(raw, raw + buffer.capacity(), [](std::uint8_t b) { return b == 0; }));
  wipe_buffer(buffer);
  EXPECT_EQ(buffer.capacity(), 0u);
}

}  // namespace
}  // namespace ovrim::pipe
