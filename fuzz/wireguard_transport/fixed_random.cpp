// The transport target's random source (see fixed_random.hpp): a fixed SplitMix64 stream in place
// of the system's generator. Nothing it gives is secret; it only has to repeat.

#include "fixed_random.hpp"

#include <span>

#include "platform/random/system_random.hpp"

namespace ovrim {
namespace {

constexpr std::uint64_t kSeed = 0x6f7672696d667a7aULL;
std::uint64_t state = kSeed;

std::uint64_t next() {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void fuzz::reset_fixed_random() { state = kSeed; }

void platform::system_random(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t word = next();
    for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) {
      out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
}

}  // namespace ovrim
