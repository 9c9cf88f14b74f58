#pragma once
// The servers and uplink networks over which IPv6 through the tunnel failed lately. An attempt to
// such a server over such a network starts with IPv6 off; an entry lapses after 30 minutes.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"

namespace ovrim::connection {

// Entries at least this old are purged before every insertion and lookup.
inline constexpr std::chrono::seconds kIpv6FailureLifetime{1800};
// An insertion that finds more entries than this after the purge empties the table first.
inline constexpr std::size_t kMaxIpv6Failures = 63;

class Ipv6FailureMemory {
 public:
  explicit Ipv6FailureMemory(const common::Clock& clock = common::SystemClock::instance())
      : clock_(clock) {}

  // Inserts the key, or refreshes its instant.
  void remember(std::string_view server, std::string_view network);
  void forget(std::string_view server, std::string_view network);
  bool recently_failed(std::string_view server, std::string_view network);
  std::size_t size();

 private:
  using Key = std::pair<std::string, std::string>;
  void purge_locked(common::Clock::MonotonicTime now);

  const common::Clock& clock_;
  std::mutex mutex_;
  std::map<Key, common::Clock::MonotonicTime, std::less<>> entries_;
};

// The process-wide table, made on first use; the key is the VPN server's address text and the
// uplink's network identity.
void remember_ipv6_failure(std::string_view server, std::string_view network);
void forget_ipv6_failure(std::string_view server, std::string_view network);
bool ipv6_recently_failed(std::string_view server, std::string_view network);

}  // namespace ovrim::connection
