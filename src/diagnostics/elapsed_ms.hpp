#pragma once
// Elapsed time of a collection step in whole milliseconds.

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace ovrim::diagnostics {

// Whole milliseconds from `from` to `to`; 0 when `to` is not after `from`.
inline std::uint64_t whole_ms(common::Clock::MonotonicTime from, common::Clock::MonotonicTime to) {
  return to > from ? static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count())
                   : 0;
}

}  // namespace ovrim::diagnostics
