/*
 * Finds the process behind a flow's source address from the system's socket owner tables. A query
 * picks the table for its protocol and address family; that table's lookup searches a recent
 * published snapshot or calls refresh, which runs one fetch at a time and shares the result with
 * waiting callers. The mutex guards the latest snapshot, the generation and the last error, while
 * the published pointer is loaded atomically without it. The owner tables are loaded once, before
 * the first read. Identities and image paths are queried directly, with no snapshot.
 */
#include "routing_core/apps/socket_tables.hpp"

#include <cstring>

namespace ovrim::routing_core {
namespace {

using platform::attribution::OwnerRow;
using platform::attribution::OwnerTable;

// 1970-01-01 as a Windows FILETIME, which counts 100 ns ticks from 1601-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;
constexpr Pid kSystemPid = 4;

common::Error not_found() { return common::make_error("not_found", "no socket owner"); }

bool is_unspecified(const engine::IpAddress& a) {
  for (const auto b : a.octets()) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

std::map<std::uint16_t, std::vector<WindowsSocketEntry>> index_owner_rows(
    const std::vector<OwnerRow>& rows, bool v6) {
  std::map<std::uint16_t, std::vector<WindowsSocketEntry>> by_port;
  for (const auto& row : rows) {
    const auto* port_bytes = reinterpret_cast<const std::uint8_t*>(&row.local_port);
    // The port sits in network byte order in the low 16 bits of the field as it lies in memory.
    std::uint16_t low = 0;
    std::memcpy(&low, port_bytes, 2);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&low);
    // Joining the bytes by hand works on a host of either byte order: 01 BB in memory gives (1 <<
    // 8) | 187 = 443.
    const auto port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (port == 0) continue;
    WindowsSocketEntry entry;
    entry.pid = row.owning_pid;
    if (v6) {
      common::Ipv6Bytes bytes{};
      std::memcpy(bytes.data(), row.local_address.data(), 16);
      entry.local = engine::unmap_address(engine::IpAddress::v6(bytes));
    } else {
      common::Ipv4Bytes bytes{};
      std::memcpy(bytes.data(), row.local_address.data(), 4);
      entry.local = engine::IpAddress::v4(bytes);
    }
    // Entries keep table order, which decides between several UDP wildcards on one port.
    by_port[port].push_back(entry);
  }
  return by_port;
}

std::optional<std::uint32_t> find_windows_socket(
    const std::map<std::uint16_t, std::vector<WindowsSocketEntry>>& by_port, bool udp,
    const engine::SocketAddress& source) {
  const auto it = by_port.find(source.port);
  if (it == by_port.end()) return std::nullopt;
  std::optional<std::uint32_t> wildcard;
  for (const auto& entry : it->second) {
    if (entry.local == source.ip) return entry.pid;
    // Remembered but not returned at once, because an exact address may still follow. The test is
    // for presence, so a first wildcard with pid 0 is kept as well.
    if (udp && !wildcard && is_unspecified(entry.local)) wildcard = entry.pid;
  }
  return wildcard;
}

WindowsSocketTable::WindowsSocketTable(Fetch fetch, bool v6, const common::Clock& clock)
    : fetch_(std::move(fetch)), v6_(v6), clock_(clock) {}

common::Result<SocketSnapshotPtr> WindowsSocketTable::refresh(std::uint64_t after_gen) {
  std::unique_lock lock(mutex_);
  // Another caller may have finished a read since this one chose its generation.
  if (latest_ && latest_->gen > after_gen) return latest_;
  if (refreshing_) {
    // The predicate is checked again on each wakeup, so a spurious one, or a new read already
    // begun, keeps the caller waiting.
    done_.wait(lock, [this] { return !refreshing_; });
    if (latest_ && latest_->gen > after_gen) return latest_;
    // No newer snapshot came out of the read, so its waiters get the same error as the task that
    // ran it.
    if (last_error_) return *last_error_;
    if (latest_) return latest_;
    return not_found();
  }
  refreshing_ = true;
  // The fetch runs unlocked so that others can enter and wait; refreshing_ keeps them from
  // starting a second one.
  lock.unlock();
  const auto began = clock_.monotonic_now();
  auto rows = fetch_();
  const auto ended = clock_.monotonic_now();
  std::shared_ptr<WindowsSocketSnapshot> fresh;
  if (rows) {
    fresh = std::make_shared<WindowsSocketSnapshot>();
    fresh->fetched_at = began;
    fresh->created = ended;
    fresh->by_port = index_owner_rows(*rows, v6_);
  }
  lock.lock();
  refreshing_ = false;
  common::Result<SocketSnapshotPtr> result = not_found();
  if (fresh) {
    // Only a successful read takes a generation. The first is 1, so after_gen 0 accepts whatever
    // snapshot exists.
    fresh->gen = ++gen_;
    latest_ = fresh;
    // Pairs with the atomic load in published(); a plain assignment would race with lookups that
    // hold no lock.
    std::atomic_store(&published_, SocketSnapshotPtr(fresh));
    last_error_.reset();
    result = SocketSnapshotPtr(fresh);
  } else {
    // latest_ stays as it was, and the next successful read clears the error.
    last_error_ = rows.error();
    result = rows.error();
  }
  lock.unlock();
  done_.notify_all();
  return result;
}

common::Result<std::optional<std::uint32_t>> WindowsSocketTable::lookup(
    bool udp, const engine::SocketAddress& source) {
  const auto now = clock_.monotonic_now();
  std::uint64_t seen = 0;
  if (const auto snapshot = published()) {
    // An older read is never searched: its rows may name a process that has since closed the
    // socket, and the port may now be another process's.
    seen = snapshot->gen;
    // Age counts from the end of the read, and exactly 25 ms is already too old.
    if (now - snapshot->created < kSocketSnapshotReuse) {
      // A miss here proves nothing, as the socket may have been opened after the read; the loop
      // below then asks for a newer generation.
      if (auto pid = find_windows_socket(snapshot->by_port, udp, source)) {
        return std::optional<std::uint32_t>(pid);
      }
    }
  }
  for (int read = 0; read < kMaxTableReadsPerLookup; ++read) {
    auto snapshot = refresh(seen);
    if (!snapshot) return std::move(snapshot).error();
    seen = (*snapshot)->gen;
    if (auto pid = find_windows_socket((*snapshot)->by_port, udp, source)) {
      return std::optional<std::uint32_t>(pid);
    }
    // A joined read may have begun before this lookup and missed a new socket. If the lookup
    // starts at 100 ms and the read began at 95 ms, a miss leads to a second read.
    if ((*snapshot)->fetched_at >= now) break;  // a read newer than this lookup was searched
  }
  return std::optional<std::uint32_t>();
}

// Both references are kept, so the tables and the clock must outlive this object.
WindowsAppSystem::WindowsAppSystem(platform::attribution::ProcessTables& tables,
                                   const common::Clock& clock)
    : tables_(tables),
      tcp4_([&tables] { return tables.read_owner_table(OwnerTable::kTcp4); }, false, clock),
      tcp6_([&tables] { return tables.read_owner_table(OwnerTable::kTcp6); }, true, clock),
      udp4_([&tables] { return tables.read_owner_table(OwnerTable::kUdp4); }, false, clock),
      udp6_([&tables] { return tables.read_owner_table(OwnerTable::kUdp6); }, true, clock) {}

common::Result<std::vector<Pid>> WindowsAppSystem::owners(engine::Network network,
                                                          const engine::SocketAddress& source,
                                                          const engine::SocketAddress&) {
  std::call_once(load_once_, [this] {
    if (auto st = tables_.load_owner_tables(); !st) load_error_ = st.error();
  });
  // A failed load is not retried: each later call returns the same error.
  if (load_error_) return *load_error_;
  engine::SocketAddress local = source;
  local.ip = engine::unmap_address(source.ip);
  const bool udp = network == engine::Network::kUdp;
  const bool v4 = local.ip.family == engine::IpFamily::kV4;
  WindowsSocketTable* first = nullptr;
  WindowsSocketTable* fallback = nullptr;
  if (udp) {
    first = v4 ? &udp4_ : &udp6_;
    fallback = v4 ? &udp6_ : nullptr;
  } else {
    first = v4 ? &tcp4_ : &tcp6_;
    // A dual-stack IPv6 socket can carry IPv4 traffic, so an IPv4 source missing from its own
    // table is sought in the IPv6 one.
    fallback = v4 ? &tcp6_ : nullptr;
  }
  auto found = first->lookup(udp, local);
  // Two levels: the result says whether the read worked, the optional inside whether an owner was
  // found.
  if (found && *found) return std::vector<Pid>{static_cast<Pid>(**found)};
  std::optional<common::Error> error;
  if (!found) error = found.error();
  if (fallback != nullptr) {
    auto second = fallback->lookup(udp, local);
    if (second && *second) return std::vector<Pid>{static_cast<Pid>(**second)};
    if (!second && !error) error = second.error();
  }
  // A failed read outranks "not_found", since the owner might have been in the table that could
  // not be read; the first table's error wins.
  if (error) return *error;
  return not_found();
}

common::Result<AppIdentity> WindowsAppSystem::identity(Pid pid) {
  if (pid <= kSystemPid) return common::make_error("not_found", "idle or system process");
  auto raw = tables_.query_identity(static_cast<std::uint32_t>(pid));
  if (!raw) return std::move(raw).error();
  AppIdentity identity;
  // Ticks to nanoseconds since 1970: 10,000,000 ticks past the epoch become 1,000,000,000 ns, one
  // second.
  identity.start = (static_cast<std::int64_t>(raw->creation_time) - kFileTimeUnixEpoch) * 100;
  identity.parent = static_cast<Pid>(static_cast<std::uint32_t>(raw->parent_pid));
  return identity;
}

common::Result<std::string> WindowsAppSystem::path(Pid pid) {
  // Unlike identity, this lets pids 1 to 4 through to the system query.
  if (pid <= 0) return common::make_error("not_found", "no process");
  return tables_.query_image_path(static_cast<std::uint32_t>(pid));
}

}  // namespace ovrim::routing_core
