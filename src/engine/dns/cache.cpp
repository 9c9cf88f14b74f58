/*
 * Stores DNS responses under a canonical question key, in a map for lookup and a list for recency.
 * Each map entry holds an iterator to its own list node, so the two must change together under the
 * mutex. cache_ttl decides at put time whether and how long a response lives, and get lowers the
 * TTLs in a copy, leaving the stored response as it arrived.
 */
#include "engine/dns/cache.hpp"

#include <algorithm>

namespace ovrim::engine::dns {

std::uint32_t cache_ttl(const Message& r) {
  if (r.truncated || (r.rcode != kRcodeNoError && r.rcode != kRcodeNxDomain)) return 0;
  // NOERROR without answers falls through to the SOA, like NXDOMAIN.
  if (!r.answers.empty() && r.rcode == kRcodeNoError) {
    std::uint32_t ttl = UINT32_MAX;
    for (const auto& rec : r.answers) ttl = std::min(ttl, rec.ttl);
    return ttl;
  }
  for (const auto& rec : r.authority) {
    // The SOA's minimum field is its last four bytes.
    if (rec.type != kTypeSoa || rec.data.size() < 4) continue;
    const auto& d = rec.data;
    const std::uint32_t minimum = (std::uint32_t{d[d.size() - 4]} << 24) |
                                  (std::uint32_t{d[d.size() - 3]} << 16) |
                                  (std::uint32_t{d[d.size() - 2]} << 8) | d[d.size() - 1];
    return std::min(rec.ttl, minimum);
  }
  return 0;
}

Cache::Cache(std::size_t capacity, const common::Clock& clock)
    : capacity_(capacity), clock_(clock) {}

Cache::Key Cache::key_of(const Question& q) { return {canonical_name(q.name), q.type, q.klass}; }

std::optional<Message> Cache::get(const Question& question) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_of(question));
  if (it == entries_.end()) return std::nullopt;
  const auto now = clock_.monotonic_now();
  // Expired entries go only when asked for, replaced or evicted, so size() may count dead ones.
  if (now >= it->second.expires) {
    lru_.erase(it->second.lru);
    entries_.erase(it);
    return std::nullopt;
  }
  // splice moves the node without invalidating the iterator kept in the entry.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  Message m = it->second.response;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
  const auto elapsed = static_cast<std::uint32_t>(std::max<std::int64_t>(0, age.count()));
  for (auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (auto& rec : *section) {
      // An OPT record's TTL field holds flags and the extended response code, so ageing it would
      // corrupt them.
      if (rec.type != kTypeOpt) rec.ttl = rec.ttl > elapsed ? rec.ttl - elapsed : 0;
    }
  }
  return m;
}

void Cache::put(const Question& question, const Message& response) {
  if (capacity_ == 0) return;
  const std::uint32_t ttl = cache_ttl(response);
  if (ttl == 0) return;
  std::lock_guard lock(mutex_);
  const Key key = key_of(question);
  if (auto it = entries_.find(key); it != entries_.end()) {
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  // The key's old entry is already gone, so replacing it evicts no other.
  while (entries_.size() >= capacity_ && !lru_.empty()) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
  const auto now = clock_.monotonic_now();
  lru_.push_front(key);
  entries_.emplace(key, Entry{response, now, now + std::chrono::seconds(ttl), lru_.begin()});
}

std::size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ovrim::engine::dns
