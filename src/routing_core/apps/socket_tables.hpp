#pragma once
// The socket owner tables read into snapshots that concurrent lookups share, and the attribution
// built on them.
//
// Each of the four tables (TCP and UDP, IPv4 and IPv6) keeps its latest snapshot. A lookup first
// searches a snapshot whose read ended less than 25 ms ago; otherwise it asks for a newer one,
// and a task that asks while a read is under way waits for that read instead of starting another.
// A lookup costs at most two reads of a table.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "engine/core/ip_prefix.hpp"
#include "platform/attribution/process_tables.hpp"
#include "routing_core/apps/app_system.hpp"

namespace ovrim::routing_core {

inline constexpr std::chrono::milliseconds kSocketSnapshotReuse{25};
inline constexpr int kMaxTableReadsPerLookup = 2;

struct WindowsSocketEntry {
  engine::IpAddress local;  // IPv4-mapped IPv6 addresses are kept as IPv4
  std::uint32_t pid = 0;
};

struct WindowsSocketSnapshot {
  common::Clock::MonotonicTime fetched_at{};  // when the read began
  common::Clock::MonotonicTime created{};     // when it ended
  std::uint64_t gen = 0;
  std::map<std::uint16_t, std::vector<WindowsSocketEntry>> by_port;
};

using SocketSnapshotPtr = std::shared_ptr<const WindowsSocketSnapshot>;

// Rows of one owner table into entries by local port: rows with port 0 are skipped.
std::map<std::uint16_t, std::vector<WindowsSocketEntry>> index_owner_rows(
    const std::vector<platform::attribution::OwnerRow>& rows, bool v6);

// The owner of `source` in one snapshot: the row with that exact address, else for UDP the first
// row bound to the unspecified address. TCP rows never match as wildcards.
std::optional<std::uint32_t> find_windows_socket(
    const std::map<std::uint16_t, std::vector<WindowsSocketEntry>>& by_port, bool udp,
    const engine::SocketAddress& source);

class WindowsSocketTable {
 public:
  using Fetch = std::function<common::Result<std::vector<platform::attribution::OwnerRow>>()>;
  WindowsSocketTable(Fetch fetch, bool v6, const common::Clock& clock);

  // A snapshot newer than `after_gen`: one read since, the one under way, or a new read.
  common::Result<SocketSnapshotPtr> refresh(std::uint64_t after_gen);
  // The published snapshot, read without the lock.
  SocketSnapshotPtr published() const { return std::atomic_load(&published_); }
  // The owner of `source`: nothing when not found; an error when a read failed.
  common::Result<std::optional<std::uint32_t>> lookup(bool udp,
                                                      const engine::SocketAddress& source);

 private:
  Fetch fetch_;
  bool v6_;
  const common::Clock& clock_;
  SocketSnapshotPtr published_;
  std::mutex mutex_;
  std::condition_variable done_;
  SocketSnapshotPtr latest_;
  std::uint64_t gen_ = 0;
  bool refreshing_ = false;
  std::optional<common::Error> last_error_;
};

// Attribution from the system's owner tables, identities and image paths.
class WindowsAppSystem final : public AppSystem {
 public:
  WindowsAppSystem(platform::attribution::ProcessTables& tables, const common::Clock& clock);

  common::Result<std::vector<Pid>> owners(engine::Network network,
                                          const engine::SocketAddress& source,
                                          const engine::SocketAddress& destination) override;
  common::Result<AppIdentity> identity(Pid pid) override;
  common::Result<std::string> path(Pid pid) override;

 private:
  platform::attribution::ProcessTables& tables_;
  std::once_flag load_once_;
  std::optional<common::Error> load_error_;
  WindowsSocketTable tcp4_, tcp6_, udp4_, udp6_;
};

}  // namespace ovrim::routing_core
