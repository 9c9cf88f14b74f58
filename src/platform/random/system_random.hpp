#pragma once
// The operating system's own cryptographic random source, for the values that must come from it
// rather than from a library generator.

#include <cstdint>
#include <span>

namespace ovrim::platform {

// Fills `out` with random bytes from the system. When no source answers, the process ends with a
// fatal error: a caller must never go on with predictable bytes.
void system_random(std::span<std::uint8_t> out);

}  // namespace ovrim::platform
