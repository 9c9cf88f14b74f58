/*
 * Tests the socket lookup from raw table rows up to whole owner queries, and the cache that wraps
 * an app system. Fake tables supply rows and errors and count the reads, while a manual clock
 * moves only when a test advances it, so snapshot ages are exact. The socket tests index rows
 * directly or go through WindowsAppSystem, changing the fake's rows between calls to tell a reused
 * snapshot from a new read. The cache tests count the calls that reach the inner system and the
 * entries held.
 */
#include "routing_core/apps/socket_tables.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "routing_core/apps/cached_app_system.hpp"
#include "routing_core/apps/test_app_system.hpp"

namespace ovrim::routing_core {
namespace {

using platform::attribution::OwnerRow;
using platform::attribution::OwnerTable;

// A row as the system lays it out: the port in network byte order in the field's low 16 bits.
OwnerRow row(const char* address, std::uint16_t port, std::uint32_t pid) {
  OwnerRow r;
  const auto ip = *common::parse_ip(address);
  // Copies as many bytes as the address has, from the start of the field, where index_owner_rows
  // reads 4 or 16.
  std::memcpy(r.local_address.data(), ip.octets().data(), ip.octets().size());
  // Port 443 is stored as the bytes 01 BB, whatever the host's byte order.
  const std::uint8_t port_bytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                      static_cast<std::uint8_t>(port & 0xFF)};
  std::uint16_t low = 0;
  std::memcpy(&low, port_bytes, 2);
  r.local_port = low;
  r.owning_pid = pid;
  return r;
}

// The text must be a valid address, because the parse result is dereferenced unchecked.
engine::SocketAddress at(const char* address, std::uint16_t port) {
  return engine::SocketAddress{*common::parse_ip(address), port};
}

// Owner tables held in memory. Tests change the rows and errors between calls, and a change shows
// only once a table is read again.
class FakeTables final : public platform::attribution::ProcessTables {
 public:
  std::map<OwnerTable, std::vector<OwnerRow>> rows;
  // A table gets an entry at its first read, so a missing key means it was never consulted.
  std::map<OwnerTable, int> reads;
  std::optional<common::Error> read_error;
  std::optional<common::Error> load_error;
  int loads = 0;

  common::Status load_owner_tables() override {
    ++loads;
    if (load_error) return *load_error;
    return {};
  }
  common::Result<std::vector<OwnerRow>> read_owner_table(OwnerTable table) override {
    // Counted before the error check, so failed reads are included.
    ++reads[table];
    if (read_error) return *read_error;
    // A table the test did not fill reads as empty, not as an error.
    return rows[table];
  }
  common::Result<platform::attribution::RawIdentity> query_identity(std::uint32_t pid) override {
    // Started at 1970-01-01 00:00:01 UTC, parent 1.
    return platform::attribution::RawIdentity{116444736000000000ULL + 10000000ULL + pid, 1};
  }
  common::Result<std::string> query_image_path(std::uint32_t) override {
    return std::string("C:\\x.exe");
  }
  common::Result<std::vector<std::string>> running_image_names() override {
    return std::vector<std::string>{};
  }
  bool path_exists(std::string_view) override { return false; }
  common::Status verify_protected_image(std::string_view) override { return {}; }
};

TEST(SocketTables, RowsAreFoundByExactAddressThenUdpWildcard) {
  // Both wildcards on port 53 come before the exact row, so returning the first match would give
  // pid 1 where 3 is expected.
  const auto v4 =
      index_owner_rows({row("0.0.0.0", 53, 1), row("0.0.0.0", 53, 2), row("10.0.0.2", 53, 3),
                        row("0.0.0.0", 80, 4), row("10.0.0.2", 0, 5)},
                       false);
  EXPECT_EQ(v4.count(0), 0u);  // rows without a port are skipped
  const std::vector<std::tuple<bool, engine::SocketAddress, std::optional<std::uint32_t>>> cases = {
      {true, at("10.0.0.2", 53), 3},              // the exact address wins over wildcards
      {true, at("10.0.0.9", 53), 1},              // the first wildcard in table order
      {false, at("10.0.0.9", 53), std::nullopt},  // TCP rows are never wildcards
      {false, at("10.0.0.2", 53), 3},
      {true, at("10.0.0.2", 80), 4},
      {true, at("10.0.0.2", 81), std::nullopt},
  };
  for (const auto& [udp, source, expected] : cases) {
    EXPECT_EQ(find_windows_socket(v4, udp, source), expected)
        << common::format_ip(source.ip) << ":" << source.port << (udp ? " udp" : " tcp");
  }
  // IPv6 rows bound to an IPv4-mapped address are kept as IPv4; "::" is a wildcard.
  const auto v6 = index_owner_rows({row("::ffff:10.0.0.2", 443, 7), row("::", 53, 8)}, true);
  // The source is plain IPv4, so this matches only because indexing unmapped the row's address.
  EXPECT_EQ(find_windows_socket(v6, false, at("10.0.0.2", 443)), 7u);
  // The all-zero test ignores the family, which lets :: answer for an IPv4 source over UDP.
  EXPECT_EQ(find_windows_socket(v6, true, at("10.0.0.2", 53)), 8u);
}

TEST(SocketTables, SnapshotsAreSharedAndLookupsReadAtMostTwice) {
  FakeTables tables;
  common::ManualClock clock{common::Clock::MonotonicTime(std::chrono::hours(1)), {}};
  WindowsAppSystem system(tables, clock);
  tables.rows[OwnerTable::kTcp4] = {row("10.0.0.2", 5000, 42)};
  const auto dst = at("198.51.100.7", 443);
  // One read is enough: the clock stands still, so the read begins no earlier than the lookup and
  // the loop has no reason to repeat.
  EXPECT_EQ(*system.owners(engine::Network::kTcp, at("10.0.0.2", 5000), dst), std::vector<Pid>{42});
  EXPECT_EQ(tables.reads[OwnerTable::kTcp4], 1);
  // Within 25 ms of the read: answered from the snapshot.
  clock.advance(std::chrono::milliseconds(24));
  EXPECT_TRUE(system.owners(engine::Network::kTcp, at("10.0.0.2", 5000), dst));
  EXPECT_EQ(tables.reads[OwnerTable::kTcp4], 1);
  // A socket that is gone: not found after at most two reads of each table consulted.
  clock.advance(std::chrono::milliseconds(30));
  const auto gone = system.owners(engine::Network::kTcp, at("10.0.0.2", 5001), dst);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.code(), "not_found");
  // One read from the first query plus at most two from this one, so 3 is the ceiling; the next
  // line asks for at least one new read.
  EXPECT_LE(tables.reads[OwnerTable::kTcp4], 1 + kMaxTableReadsPerLookup);
  EXPECT_GE(tables.reads[OwnerTable::kTcp4], 2);
  // The IPv4 source missed in its own table, so the IPv6 table was tried as the fallback.
  EXPECT_LE(tables.reads[OwnerTable::kTcp6], kMaxTableReadsPerLookup);
  // A TCP query must leave the UDP tables alone.
  EXPECT_EQ(tables.reads.count(OwnerTable::kUdp4), 0u);
  // Two of the queries needed reads, yet the tables were loaded once.
  EXPECT_EQ(tables.loads, 1);
}

TEST(SocketTables, AReadOlderThanTheReuseWindowIsNeverSearched) {
  FakeTables tables;
  common::ManualClock clock{common::Clock::MonotonicTime(std::chrono::hours(1)), {}};
  WindowsAppSystem system(tables, clock);
  const auto dst = at("198.51.100.7", 443);
  tables.rows[OwnerTable::kUdp4] = {row("10.0.0.2", 5353, 42)};
  EXPECT_EQ(*system.owners(engine::Network::kUdp, at("10.0.0.2", 5353), dst), std::vector<Pid>{42});
  // The first process closed its socket and another one bound the same port.
  tables.rows[OwnerTable::kUdp4] = {row("10.0.0.2", 5353, 43)};
  // Advances by exactly the window, the first age at which a snapshot no longer counts as recent.
  clock.advance(kSocketSnapshotReuse);
  EXPECT_EQ(*system.owners(engine::Network::kUdp, at("10.0.0.2", 5353), dst), std::vector<Pid>{43});
  EXPECT_EQ(tables.reads[OwnerTable::kUdp4], 2);
}

TEST(SocketTables, DualStackSocketsAreFoundThroughTheIpv6Tables) {
  FakeTables tables;
  common::ManualClock clock;
  WindowsAppSystem system(tables, clock);
  // The IPv4 tables stay empty, so both queries below succeed only through the fallback.
  tables.rows[OwnerTable::kTcp6] = {row("::ffff:10.0.0.2", 5000, 42)};
  tables.rows[OwnerTable::kUdp6] = {row("::", 5353, 43)};
  const auto dst = at("198.51.100.7", 443);
  EXPECT_EQ(*system.owners(engine::Network::kTcp, at("10.0.0.2", 5000), dst), std::vector<Pid>{42});
  // The mapped source is unmapped first, so the IPv4 UDP table is searched and misses before ::
  // matches in the IPv6 one.
  EXPECT_EQ(*system.owners(engine::Network::kUdp, at("::ffff:10.0.0.2", 5353), dst),
            std::vector<Pid>{43});
  // An IPv6 source consults the IPv6 table only.
  EXPECT_FALSE(system.owners(engine::Network::kTcp, at("fd00::2", 5001), dst));
}

TEST(SocketTables, FailuresAreReportedAndNeverStored) {
  FakeTables tables;
  common::ManualClock clock;
  tables.load_error = common::make_error("unavailable", "no IP Helper");
  WindowsAppSystem unloaded(tables, clock);
  const auto dst = at("198.51.100.7", 443);
  EXPECT_EQ(unloaded.owners(engine::Network::kTcp, at("10.0.0.2", 1), dst).code(), "unavailable");
  // Asked twice to show that the stored error is returned without a second load.
  EXPECT_EQ(unloaded.owners(engine::Network::kTcp, at("10.0.0.2", 1), dst).code(), "unavailable");
  EXPECT_EQ(tables.loads, 1);  // loaded once per process, its error kept

  FakeTables failing;
  // Both UDP reads fail here, and the query reports the first error instead of "not_found".
  failing.read_error = common::make_error("unavailable", "table");
  WindowsAppSystem system(failing, clock);
  EXPECT_EQ(system.owners(engine::Network::kUdp, at("10.0.0.2", 1), dst).code(), "unavailable");
  // The same system object is used again: the failed read left no snapshot or lasting error
  // behind, so the next query reads afresh.
  failing.read_error.reset();
  failing.rows[OwnerTable::kUdp4] = {row("10.0.0.2", 1, 9)};
  EXPECT_TRUE(system.owners(engine::Network::kUdp, at("10.0.0.2", 1), dst));
  // The fake answers for whatever pid it is given, so the refusal must come from identity itself.
  EXPECT_FALSE(system.identity(4));  // idle and System processes
  EXPECT_FALSE(system.identity(0));
  const auto id = system.identity(500);
  ASSERT_TRUE(id);
  // The fake starts pid 500 at 10,000,500 ticks past the epoch; times 100 ns that is
  // 1,000,050,000.
  EXPECT_EQ(id->start, 1'000'000'000 + 500 * 100);
  EXPECT_EQ(id->parent, 1);
}

TEST(CachedAppSystem, IdentitiesAndPathsLiveHalfASecondAndFollowReusedIds) {
  auto inner = std::make_shared<test::FakeAppSystem>();
  common::ManualClock clock{common::Clock::MonotonicTime(std::chrono::hours(1)), {}};
  CachedAppSystem cached(inner, clock);
  inner->processes[77] = {1, 1000, "C:\\first.exe"};
  EXPECT_EQ(*cached.path(77), "C:\\first.exe");
  EXPECT_EQ(*cached.path(77), "C:\\first.exe");
  // Two path queries reached the inner system once each for identity and path, so the second was
  // answered from the cache.
  EXPECT_EQ(inner->identity_calls.load(), 1);
  EXPECT_EQ(inner->path_calls.load(), 1);
  // The id is reused by a later process: once the identity expires the new start replaces it,
  // and the old start's path goes with it.
  inner->processes[77] = {1, 2000, "C:\\second.exe"};
  // One millisecond past the half second for which an identity is kept.
  clock.advance(std::chrono::milliseconds(501));
  EXPECT_EQ(cached.identity(77)->start, 2000);
  // Seeing start 2000 dropped the path stored for start 1000, before a new path was asked for.
  EXPECT_EQ(cached.paths_held(), 0u);
  EXPECT_EQ(*cached.path(77), "C:\\second.exe");
  EXPECT_EQ(*lookup_process_path(cached, 77, AppIdentity{1, 2000}), "C:\\second.exe");
  // Errors are passed on and never stored.
  EXPECT_FALSE(cached.identity(78));
  // Pid 78 is not in the fake, so both calls fail, and the count below still covers pid 77 alone.
  EXPECT_FALSE(cached.identity(78));
  EXPECT_EQ(cached.identities_held(), 1u);
}

TEST(CachedAppSystem, MapsAreBounded) {
  auto inner = std::make_shared<test::FakeAppSystem>();
  common::ManualClock clock;
  CachedAppSystem cached(inner, clock);
  // Three more distinct pids than the cache may hold, so the limit is passed while the loop still
  // runs.
  for (Pid pid = 10; pid < 10 + static_cast<Pid>(kMaxAttributionCacheEntries) + 3; ++pid) {
    inner->processes[pid] = {1, pid, "C:\\x.exe"};
    ASSERT_TRUE(cached.path(pid));
    // Checked after each insertion, so even a brief excess over the limit would fail.
    EXPECT_LE(cached.identities_held(), kMaxAttributionCacheEntries);
    EXPECT_LE(cached.paths_held(), kMaxAttributionCacheEntries);
  }
}

}  // namespace
}  // namespace ovrim::routing_core
