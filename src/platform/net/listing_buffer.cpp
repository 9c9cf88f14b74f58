/*
 * Runs a listing call on a zeroed buffer and repeats it with a larger one on overflow, until it
 * succeeds, fails otherwise or meets a limit.
 */
#include "platform/net/listing_buffer.hpp"

namespace ovrim::platform::net {

SysResult<std::vector<std::uint64_t>> fill_listing_buffer(const ListingCall& call) {
  std::size_t bytes = kListingInitialBytes;
  for (int calls = 1;; ++calls) {
    std::vector<std::uint64_t> buffer(bytes / sizeof(std::uint64_t), 0);
    std::size_t needed = 0;
    const Win32Error error = call(buffer, needed);
    if (error == kErrorSuccess) return buffer;
    if (error != kErrorBufferOverflow) return Win32Failure{error};
    // Tested before the rounding below, so that sum cannot wrap; 20001 bytes become 2501 words.
    if (calls == kListingMaxCalls || needed > kListingMaxBytes) {
      return Win32Failure{kErrorBufferOverflow};
    }
    bytes = (needed + 7) / 8 * 8;  // whole words; the bound is itself a whole number of words
  }
}

}  // namespace ovrim::platform::net
