#pragma once
// The network-conflict scan: running processes of known VPN, proxy and DNS-filtering products, and
// every process that owns a local DNS endpoint (UDP port 53). The list is evidence for the user,
// shown when a connection fails in a way such programs cause; the scan never fails, whatever cannot
// be read only gives less evidence.
//
// The portable part reads the system's raw material: the process snapshot (id and executable name)
// and the UDP owner tables of both families as the system lays them out in memory (a 32-bit row
// count, then fixed-size rows), so the bounds on those buffers are checked here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::features {

inline constexpr std::string_view kEvidenceDnsListener = "dnsListener";
inline constexpr std::string_view kEvidenceRunningApp = "runningApp";

// A scan younger than this is answered from the cache.
inline constexpr std::chrono::seconds kConflictCacheLifetime{30};
// UDP owner tables smaller than the row count or larger than this are not read.
inline constexpr std::uint32_t kUdpTableMinBytes = 4;
inline constexpr std::uint32_t kUdpTableMaxBytes = 1048576;
// Rows of the owner tables: address, (scope,) port and owning process.
inline constexpr std::size_t kUdp4RowBytes = 12;
inline constexpr std::size_t kUdp6RowBytes = 28;
// Longer executable names are not examined.
inline constexpr std::size_t kMaxExaminedNameBytes = 128;
inline constexpr std::uint16_t kDnsPort = 53;

struct ConflictItem {
  std::string name;
  std::string process;
  std::uint32_t pid = 0;
  std::string evidence;
  friend bool operator==(const ConflictItem&, const ConflictItem&) = default;
};

enum class UdpFamily { kV4, kV6 };

// One call of the system's UDP owner-table function: its result and the size it reported.
struct UdpTableCall {
  platform::Win32Error result = platform::kErrorSuccess;
  std::uint32_t size = 0;
};

// Where the scan's raw material comes from.
struct ConflictSources {
  // Process id to executable name (as the snapshot reports it); empty when no snapshot was had.
  std::function<std::map<std::uint32_t, std::string>()> processes;
  // The UDP owner table of one family, written into `buffer`; an empty buffer asks for the size.
  std::function<UdpTableCall(UdpFamily family, std::span<std::uint8_t> buffer)> udp_table;
  std::uint32_t own_pid = 0;
};

// The owning process ids of the rows with local port 53 in one table buffer: at most the table's
// row count, and never more rows than `returned_size` (bounded by the buffer) holds.
std::set<std::uint32_t> dns_listeners_in_table(UdpFamily family,
                                               std::span<const std::uint8_t> buffer,
                                               std::uint32_t returned_size);

// Asks for one family's table (size first, then the table into a zeroed buffer of that size
// rounded up to 8 bytes) and adds its DNS listeners; a size out of bounds or a failed call adds
// none.
void collect_dns_listeners(const ConflictSources& sources, UdpFamily family,
                           std::set<std::uint32_t>& listeners);

// The item for one process, if it is a known product or a DNS listener and not one of ours.
std::optional<ConflictItem> match_conflicting_process(std::uint32_t pid, const std::string& name,
                                                      bool listener, std::uint32_t own_pid);

// DNS listeners first, then by name byte for byte, then by process id; stable.
void sort_conflicts(std::vector<ConflictItem>& items);

// One full scan, without the cache.
std::vector<ConflictItem> scan_conflicts_now(const ConflictSources& sources);

// The cache in front of the scan: one scan per 30 s, concurrent callers wait for it.
class ConflictScanner {
 public:
  ConflictScanner(ConflictSources sources, const common::Clock& clock)
      : sources_(std::move(sources)), clock_(clock) {}

  // Blocking.
  std::vector<ConflictItem> scan();

 private:
  ConflictSources sources_;
  const common::Clock& clock_;
  std::mutex mutex_;
  std::optional<common::Clock::MonotonicTime> taken_at_;
  std::vector<ConflictItem> items_;
};

// The system's UDP owner table of one family with owning process ids, unsorted (an empty buffer
// asks for the size).
UdpTableCall platform_udp_owner_table(UdpFamily family, std::span<std::uint8_t> buffer);

// The system's process snapshot and UDP owner tables.
ConflictSources system_conflict_sources();

// The process-wide scan on the system's sources (blocking).
std::vector<ConflictItem> scan_network_conflicts();

}  // namespace ovrim::features
