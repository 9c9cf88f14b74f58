#pragma once
// The two collectors that read the network state directly from the system's tables: "interfaces"
// (adapters with their counters, and the unicast addresses) and "routes". Rows keep a fixed set of
// fields; no physical address, interface GUID or LUID is exported. Tables are bounded.

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "platform/net/ip_helper_tables.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxSnapshotAdapters = 256;
inline constexpr std::size_t kMaxSnapshotAddresses = 1024;
inline constexpr std::size_t kMaxSnapshotRoutes = 1024;

// {"status", "reason": "nativeApiFailed", "osCode", "durationMs", "collector": "ipHelper"}.
common::json::Value native_api_failure(platform::Win32Error code,
                                       common::Clock::MonotonicTime start,
                                       const common::Clock& clock);

common::json::Value collect_interfaces();
common::json::Value collect_routes();
common::json::Value collect_interfaces(platform::net::IpHelperTables& tables,
                                       const common::Clock& clock);
common::json::Value collect_routes(platform::net::IpHelperTables& tables,
                                   const common::Clock& clock);

}  // namespace ovrim::diagnostics
