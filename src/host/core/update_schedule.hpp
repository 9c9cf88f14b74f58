#pragma once
// The host's timers kept outside the state object: the update offer with the schedule of the next
// feed check and its back-off, the retry state of automatic updates, and the reconnect timer.

#include <cstdint>
#include <optional>

#include "pipe/records.hpp"

namespace ovrim::host {

struct AutoUpdateRetry {
  std::uint32_t attempts = 0;
  std::uint64_t next_attempt = 0;  // Unix seconds
  bool pending = false;
};

struct UpdateSchedule {
  // The offer exactly as fetched, while it names a newer version.
  std::optional<pipe::SignedUpdate> offer;
  // Failed checks in a row, saturating.
  std::uint32_t failed_checks = 0;
  // Unix seconds of the next check.
  std::uint64_t next_check = 0;
  AutoUpdateRetry auto_update;
};

// When the maintenance round next tries to bring the wanted tunnel back, and the delay it then
// waits.
struct ReconnectTimer {
  static constexpr std::uint64_t kFirstDelay = 2;  // seconds
  std::uint64_t next = 0;                          // Unix seconds; 0: at once
  std::uint64_t delay = kFirstDelay;
};

}  // namespace ovrim::host
