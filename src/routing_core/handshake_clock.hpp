#pragma once
// The persisted handshake clock: strictly increasing WireGuard handshake timestamps across
// restarts of the routing core and across a system clock set back. The last time issued is kept
// in the clock file named by OVRIM_HANDSHAKE_CLOCK, written before the timestamp is returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "engine/core/handshake_timestamp.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kHandshakeClockVariable = "OVRIM_HANDSHAKE_CLOCK";
inline constexpr std::string_view kHandshakeSeedVariable = "OVRIM_HANDSHAKE_SEED";
// The smallest step that always raises a label, whose nanoseconds ignore their low 24 bits.
inline constexpr std::int64_t kHandshakeStepNanoseconds = std::int64_t{1} << 24;

// Reads one environment variable; nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvironmentReader process_environment();

// Replaces the clock file with the time in decimal Unix nanoseconds, atomically.
engine::Status persistHandshakeTimestamp(const std::filesystem::path& path,
                                         std::int64_t unix_nanoseconds);

// One clock per WireGuard implementation in the process.
class HandshakeClock final : public engine::HandshakeTimestampSource {
 public:
  explicit HandshakeClock(const common::Clock& clock = common::SystemClock::instance(),
                          EnvironmentReader environment = process_environment());

  engine::Outcome<engine::Tai64nLabel> NextHandshakeTimestamp() override;

 private:
  struct State {
    std::string path;
    common::Clock::MonotonicTime started{};
    std::int64_t base = 0;
    std::optional<std::int64_t> last;
  };
  engine::Outcome<State> take_up(const std::string& path, common::Clock::MonotonicTime mono,
                                 std::int64_t now) const;

  const common::Clock& clock_;
  EnvironmentReader environment_;
  std::mutex mutex_;
  std::optional<State> state_;
};

}  // namespace ovrim::routing_core
