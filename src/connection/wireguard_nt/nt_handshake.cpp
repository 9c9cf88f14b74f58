/*
 * Decides whether the peer's last handshake is recent and keeps its time on disk. nt_adapter_state
 * takes the handshake time from the driver's configuration; a time newer than the session's is
 * first saved as Unix nanoseconds, then stored in the session with the monotonic time at which it
 * was seen. The handshake is recent only if both its wall-clock age and the monotonic time since
 * that sighting are within the limit, so setting the wall clock back does not keep it fresh.
 */
#include <limits>

#include "connection/config/handshake_clock.hpp"
#include "connection/wireguard_nt/nt_session.hpp"
#include "platform/wireguard_nt/config_block.hpp"

namespace ovrim::connection {

namespace nt = platform::wireguard_nt;

namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;

std::uint64_t unix_ns_now(const common::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before 1970 gives a negative count, which the cast would turn into a huge time.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

common::Status persist_handshake(NtSession& s, std::uint64_t unix_ns) {
  // The file only moves forward: an equal or older time counts as saved.
  if (unix_ns <= read_handshake_clock(s.handshake_clock_path)) return {};
  const auto text = std::to_string(unix_ns);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  if (!s.env.write_file(s.handshake_clock_path, bytes)) {
    return common::make_error("storageUnavailable", "handshake clock");
  }
  return {};
}

}  // namespace

std::uint64_t nt_time_to_unix_ns(std::uint64_t nt_time) {
  if (nt_time <= kUnixEpochIn100ns) return 0;
  const std::uint64_t units = nt_time - kUnixEpochIn100ns;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before the multiplication, which would otherwise wrap round to a small, wrong time.
  if (units > kMax / 100) return kMax;
  return units * 100;
}

common::Result<bool> nt_adapter_state(NtSession& s) {
  if (!s.adapter) return common::make_error("adapterUnavailable", "no adapter");
  std::array<std::uint8_t, nt::kConfigBlockSize> buffer{};
  if (s.api->get_configuration(*s.adapter, buffer) != 0) {
    return common::make_error("adapterUnavailable", "configuration unreadable");
  }
  const std::uint64_t handshake = nt::last_handshake_of(buffer);
  // The configuration carries key material, so the copy is wiped once the time is out of it.
  common::secure_wipe(buffer.data(), buffer.size());
  if (handshake == 0) return false;
  const auto& clock = *s.env.clock;
  const std::uint64_t handshake_ns = nt_time_to_unix_ns(handshake);
  if (handshake > s.last_handshake) {
    // Saving comes first: when it fails, last_handshake is unchanged and the next call tries
    // again.
    if (auto saved = persist_handshake(s, handshake_ns); !saved) return std::move(saved).error();
    s.last_handshake = handshake;
    s.last_handshake_seen = clock.monotonic_now();
  }
  const std::uint64_t now_ns = unix_ns_now(clock);
  // A handshake ahead of the wall clock gets age 0 instead of an unsigned wraparound. Division
  // drops fractions, so 240.9 s still counts as 240.
  const std::uint64_t wall_age =
      now_ns > handshake_ns ? (now_ns - handshake_ns) / 1000000000ULL : 0;
  const auto seen = clock.monotonic_now() - s.last_handshake_seen;
  const auto seen_age = std::chrono::duration_cast<std::chrono::seconds>(seen).count();
  return wall_age <= kNtHandshakeFreshSeconds &&
         seen_age <= static_cast<std::int64_t>(kNtHandshakeFreshSeconds);
}

}  // namespace ovrim::connection
