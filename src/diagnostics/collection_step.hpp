#pragma once
// The collection step of a diagnostics export: ten collectors on at most two worker threads
// (counted across every run in the process) until a fixed deadline, then the launcher's failure
// record and the desktop's own log sources. Every outcome becomes a collection record; data
// becomes an archive member. The step never fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/export_state.hpp"

namespace ovrim::diagnostics {

inline constexpr std::chrono::seconds kCollectionTime{30};
inline constexpr unsigned kMaxCollectionWorkers = 2;
inline constexpr std::uint64_t kMaxCollectorMemberBytes = 2097152;
inline constexpr std::uint64_t kMaxLauncherFileBytes = 2048;
inline constexpr std::int64_t kLauncherRecordMaxAgeSeconds = 604800;  // 7 days

// A collector: runs on a worker thread and returns its result (a record that may carry "data").
struct NamedCollector {
  std::string name;
  std::function<common::json::Value()> run;
};

// The ten collectors in their fixed order: interfaces, routes, dns, proxy, networkExtensions,
// environment, service, os-incidents, modules, service-events.
std::vector<NamedCollector> default_collectors();

// What a run uses; tests substitute collectors, clock, deadline and log folder.
struct CollectionSetup {
  std::vector<NamedCollector> collectors;
  const common::Clock* clock = &common::SystemClock::instance();
  std::chrono::milliseconds time = kCollectionTime;
  std::optional<std::filesystem::path> logs_folder;
};

ExportInput collect_sources();
ExportInput collect_sources(const CollectionSetup& setup);

// Stores a collector's result: its record (without "data") under `name`, and its data as the
// member "<name>.json" in pretty form when there is data and it is at most 2097152 bytes long.
void add_collector_result(ExportInput& input, std::string_view name, common::json::Value result);

// The record of "launcher-error.txt" in the parent of the log folder: "available" with its stage,
// code and age as data, or "notFound", "unavailable" or "expired".
common::json::Value launcher_record(const std::optional<std::filesystem::path>& logs_folder,
                                    const common::Clock& clock);

// Collection workers of any run that have not ended yet.
unsigned running_collection_workers();

}  // namespace ovrim::diagnostics
