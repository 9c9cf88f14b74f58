/*
 * Keeps the instants of failures under pairs of server and network, and answers whether a pair has
 * failed within the lifetime. Insertions and lookups first drop what has lapsed, and one mutex
 * guards the map throughout. The free functions at the end pass their calls on to a single table
 * shared by the whole process.
 */
#include "connection/attempts/ipv6_failure_memory.hpp"

namespace ovrim::connection {

// The caller already holds mutex_; locking it here again would deadlock.
void Ipv6FailureMemory::purge_locked(common::Clock::MonotonicTime now) {
  std::erase_if(entries_, [now](const auto& entry) {
    // An instant in the future (it cannot be, on a monotonic clock) counts as fresh.
    return now >= entry.second && now - entry.second >= kIpv6FailureLifetime;
  });
}

void Ipv6FailureMemory::remember(std::string_view server, std::string_view network) {
  const auto now = clock_.monotonic_now();
  std::lock_guard lock(mutex_);
  purge_locked(now);
  Key key{std::string(server), std::string(network)};
  // The table holds at most 64 entries: the 64th goes in beside 63, and the next insertion finds
  // 64 and starts afresh.
  if (entries_.size() > kMaxIpv6Failures) entries_.clear();
  entries_.insert_or_assign(std::move(key), now);
}

void Ipv6FailureMemory::forget(std::string_view server, std::string_view network) {
  std::lock_guard lock(mutex_);
  entries_.erase(Key{std::string(server), std::string(network)});
}

bool Ipv6FailureMemory::recently_failed(std::string_view server, std::string_view network) {
  const auto now = clock_.monotonic_now();
  std::lock_guard lock(mutex_);
  purge_locked(now);
  return entries_.contains(Key{std::string(server), std::string(network)});
}

// Does not purge, so lapsed entries count until the next insertion or lookup.
std::size_t Ipv6FailureMemory::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

Ipv6FailureMemory& process_memory() {
  static Ipv6FailureMemory memory;
  return memory;
}

}  // namespace

void remember_ipv6_failure(std::string_view server, std::string_view network) {
  process_memory().remember(server, network);
}

void forget_ipv6_failure(std::string_view server, std::string_view network) {
  process_memory().forget(server, network);
}

bool ipv6_recently_failed(std::string_view server, std::string_view network) {
  return process_memory().recently_failed(server, network);
}

}  // namespace ovrim::connection
