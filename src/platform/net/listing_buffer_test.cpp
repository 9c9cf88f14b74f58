/*
 * Drives the growing buffer with scripted listings in place of the system. A script overflows with
 * given sizes and then succeeds, recording what it was handed, so the tests can check the growth,
 * both limits and the passing on of other errors.
 */
#include "platform/net/listing_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovrim::platform::net {
namespace {

// A listing that overflows with the given requests, one per call, then succeeds; it records the
// buffer size of every call and checks that each buffer arrives zeroed.
struct ScriptedListing {
  explicit ScriptedListing(std::vector<std::size_t> r) : requests(std::move(r)) {}
  std::vector<std::size_t> requests;
  std::vector<std::size_t> sizes;
  bool zeroed = true;

  // The callable holds this, so the script must outlive it.
  ListingCall call() {
    return [this](std::span<std::uint64_t> buffer, std::size_t& needed) -> Win32Error {
      for (auto word : buffer) zeroed = zeroed && word == 0;
      buffer[0] = 0xFFFF;  // dirty it, so a reused buffer would show
      sizes.push_back(buffer.size_bytes());
      if (sizes.size() <= requests.size()) {
        // This call's size is already recorded, hence the minus one.
        needed = requests[sizes.size() - 1];
        return kErrorBufferOverflow;
      }
      return kErrorSuccess;
    };
  }
};

TEST(ListingBuffer, StartsAt16KiBAndGrowsToTheRoundedRequest) {
  // 20001 rounds up to 20008 and 40003 to 40008, the next multiples of 8.
  ScriptedListing listing({20001, 40003});
  const auto result = fill_listing_buffer(listing.call());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(listing.sizes, (std::vector<std::size_t>{16384, 20008, 40008}));
  EXPECT_EQ(result->size() * 8, 40008u);
  EXPECT_TRUE(listing.zeroed);
}

TEST(ListingBuffer, ExactlyTheBoundIsAllowedOneByteMoreIsNot) {
  ScriptedListing at_bound({kListingMaxBytes});
  ASSERT_TRUE(fill_listing_buffer(at_bound.call()).ok());
  EXPECT_EQ(at_bound.sizes.back(), kListingMaxBytes);

  // The oversized request is refused before a second call, so just one size is recorded.
  ScriptedListing over({kListingMaxBytes + 1});
  const auto result = fill_listing_buffer(over.call());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kErrorBufferOverflow);
  EXPECT_EQ(over.sizes.size(), 1u);
}

TEST(ListingBuffer, AThirdOverflowEndsTheListing) {
  // The calls get 16384, 20000 and 30000 bytes; the request for 40000 comes on the last permitted
  // call and is not met.
  ScriptedListing listing({20000, 30000, 40000});
  const auto result = fill_listing_buffer(listing.call());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kErrorBufferOverflow);
  EXPECT_EQ(listing.sizes.size(), 3u);
}

TEST(ListingBuffer, AnotherErrorIsReturnedAsItIs) {
  int calls = 0;
  // The error is not an overflow, so there must be no retry.
  const auto result = fill_listing_buffer([&](std::span<std::uint64_t>, std::size_t&) {
    ++calls;
    return Win32Error{kErrorNotEnoughMemory};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kErrorNotEnoughMemory);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ovrim::platform::net
