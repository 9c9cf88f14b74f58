#pragma once
// Cryptographically strong random bytes, and the one-time start of the crypto library that every
// module using it calls first.

#include <cstdint>
#include <span>

namespace ovrim::common {

// Initialises libgcrypt once per process, from any thread: version check, secure memory without
// its warnings, a log handler that keeps the entropy gatherer's notes off stderr, and the
// "initialisation finished" mark. Later calls return at once. A library older than the headers
// this program was built with ends the process: nothing can run safely on it.
void ensure_crypto_ready();

// Fills `out` from the operating system's cryptographic generator. It cannot fail: the process ends
// rather than hand out predictable bytes.
void fill_random(std::span<std::uint8_t> out);

}  // namespace ovrim::common
