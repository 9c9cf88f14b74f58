#pragma once
// The durable queue of the analytics client: one SQLite file, "queue.sqlite", holding the events
// waiting for upload, the identity and a few state values. Only the queue thread uses it, so it
// takes no locks of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/captured_event.hpp"
#include "analytics/config.hpp"
#include "analytics/identity.hpp"
#include "analytics/sqlite_db.hpp"
#include "common/result.hpp"

namespace ovrim::analytics {

inline constexpr std::string_view kQueueCorrupt = "queue_corrupt";
inline constexpr std::string_view kQueueFileName = "queue.sqlite";
inline constexpr int kBusyTimeoutMs = 1000;
inline constexpr std::size_t kMaxPayloadBytes = 2048;
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::size_t kDeletePage = 64;
inline constexpr std::int64_t kRetentionMs = 604800000;  // 7 days
inline constexpr std::int64_t kFutureSlackMs = 300000;   // 5 minutes

// Admission rule of an event name: its priority, the caps it is admitted under and the highest
// priority it may evict.
struct Admission {
  std::int64_t priority;
  std::int64_t row_cap;
  std::int64_t byte_cap;
};
Admission admission_of(Member event_name);

class QueueStore {
 public:
  // Creates the folder and the file as needed, applies the settings and schema, checks integrity
  // ("queue_corrupt" leaves the file as it is) and loads the identity or makes a new one in memory.
  static common::Result<std::unique_ptr<QueueStore>> open(const AnalyticsConfig& config);

  const AnalyticsConfig& config() const { return config_; }
  AnalyticsIdentity& identity() { return identity_; }
  Database& database() { return *db_; }

  // Runs `step` inside "BEGIN IMMEDIATE" ... "COMMIT"; when the step or the commit fails the
  // transaction is rolled back and the identity restored to what it was before.
  common::Status with_transaction(const std::function<common::Status()>& step);

  common::Result<std::optional<std::string>> load_identity();
  common::Status save_identity();
  common::Result<std::optional<std::string>> load_metadata(std::string_view key);
  common::Status store_metadata(std::string_view key, std::string_view value);

  // Admits one event captured at `captured` (Unix ms). A payload over 2048 bytes counts as
  // rejected; no room counts as overflow; both still answer success.
  common::Status insert_event(const CapturedEvent& event, std::int64_t captured);
  // Deletes events outside [high_water - 7 days, now + 5 minutes] in pages of 64, each page one
  // transaction, then operations started before the window.
  common::Status prune_events(std::int64_t now);
  // Up to 50 payloads, oldest first.
  common::Result<std::vector<std::string>> select_batch();
  common::Status delete_event(std::string_view event_id);
  // The counters with "queued" replaced by the current number of events.
  common::Result<AnalyticsDiagnostics> queue_snapshot();
  // Up to 64 event ids, for the purge.
  common::Result<std::vector<std::string>> any_event_ids();

 private:
  QueueStore(AnalyticsConfig config, std::unique_ptr<Database> db)
      : config_(std::move(config)), db_(std::move(db)) {}
  common::Result<std::vector<std::string>> ids_of(Statement statement);

  AnalyticsConfig config_;
  std::unique_ptr<Database> db_;
  AnalyticsIdentity identity_;
};

}  // namespace ovrim::analytics
