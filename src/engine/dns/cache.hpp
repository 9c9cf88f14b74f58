#pragma once
// The DNS router's answer cache: responses by question, kept for the least TTL of their answers
// (for a negative answer, the SOA's negative TTL), at most `capacity` entries, the least recently
// used dropped first. Time comes from the injected clock.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/clock.hpp"
#include "engine/dns/message.hpp"

namespace ovrim::engine::dns {

class Cache {
 public:
  Cache(std::size_t capacity, const common::Clock& clock);

  // A cached response for the question, its TTLs lowered by the time it spent in the cache.
  std::optional<Message> get(const Question& question);
  // Stores a response when it may be cached (NOERROR or NXDOMAIN, not truncated, a TTL above 0).
  void put(const Question& question, const Message& response);
  std::size_t size() const;

 private:
  using Key = std::tuple<std::string, std::uint16_t, std::uint16_t>;
  struct Entry {
    Message response;
    common::Clock::MonotonicTime stored;
    common::Clock::MonotonicTime expires;
    std::list<Key>::iterator lru;
  };
  static Key key_of(const Question& q);

  std::size_t capacity_;
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::list<Key> lru_;  // most recently used first
};

// How long a response may be cached, in seconds; 0: not at all.
std::uint32_t cache_ttl(const Message& response);

}  // namespace ovrim::engine::dns
