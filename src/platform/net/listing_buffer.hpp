#pragma once
// The growing buffer of the adapter listing: the system fills a caller's buffer and, when it is
// too small, says how large it must be. The buffer starts at 16384 bytes, grows only to what the
// system asks (rounded up to a multiple of 8) and never beyond 1048576 bytes, with at most three
// calls in all, so a listing that keeps growing or asks for too much ends with an error rather
// than an unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/net/net_tables.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform::net {

inline constexpr std::size_t kListingInitialBytes = 16384;
inline constexpr std::size_t kListingMaxBytes = 1048576;
inline constexpr int kListingMaxCalls = 3;

// One call of the listing into `buffer`: the system's error, and on `kErrorBufferOverflow` the
// size it asked for in `needed`.
using ListingCall = std::function<Win32Error(std::span<std::uint64_t> buffer, std::size_t& needed)>;

// The filled buffer (zeroed before each call; whole 8-byte words, so the system's records are
// aligned), or the error: the call's own, or `kErrorBufferOverflow` after a third overflow or
// when the system asks for more than the bound.
SysResult<std::vector<std::uint64_t>> fill_listing_buffer(const ListingCall& call);

}  // namespace ovrim::platform::net
