#pragma once
// A repeatable stand-in for the system's random source: the transport target's keys, indexes and
// timer jitter come from it, so an input replays the same run every time.

#include <cstdint>

namespace ovrim::fuzz {

// Starts the stream again from its fixed seed.
void reset_fixed_random();

}  // namespace ovrim::fuzz
