/*
 * Keeps captured events in a SQLite file that stays bounded in rows, bytes and age. Opening
 * applies the settings, checks the file and puts an identity in memory; the counters change there
 * and reach the file only through save_identity. Insertion serializes the event, evicts rows its
 * priority may displace and writes the new row, while pruning removes rows outside the time
 * window. insert_event and delete_event open no transaction themselves, so a caller that needs
 * rows and counters to agree runs them in with_transaction and saves the identity inside the step.
 */
#include "analytics/queue_store.hpp"

#include <system_error>

namespace ovrim::analytics {
namespace {

// Runs at every open, since synchronous, max_page_count and secure_delete hold per connection.
// auto_vacuum comes before the tables because SQLite can't switch it on for a file that already
// has some. With 4096-byte pages, 2048 pages make 8 MiB, which leaves space above the 5 MiB
// payload cap for indexes and row overhead.
constexpr const char* kSettingsAndSchema =
    "PRAGMA auto_vacuum=FULL;"
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA max_page_count=2048;"
    "PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY,captured INTEGER NOT NULL,"
    "priority INTEGER NOT NULL,payload TEXT NOT NULL,bytes INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS event_order ON events(captured,id);"
    "CREATE TABLE IF NOT EXISTS operations(id TEXT PRIMARY KEY,started INTEGER NOT NULL,"
    "payload TEXT NOT NULL);";

// The gap between the two pairs, 500 rows and 512 KiB, is room that only priority 2 can fill.
constexpr std::int64_t kLowCap = 4500;
constexpr std::int64_t kLowBytes = 0x480000;
constexpr std::int64_t kHighCap = 5000;
constexpr std::int64_t kHighBytes = 0x500000;

}  // namespace

Admission admission_of(Member event_name) {
  switch (event_name) {
    case event_names::control_activated:
    case event_names::action_started:
    case event_names::action_accepted:
      return {1, kLowCap, kLowBytes};
    case event_names::action_completed:
      return {2, kHighCap, kHighBytes};
    // A name without a case of its own gets the lowest priority, so its events are evicted first
    // and can displace only each other.
    default:
      return {0, kLowCap, kLowBytes};
  }
}

common::Result<std::unique_ptr<QueueStore>> QueueStore::open(const AnalyticsConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.storage_dir, ec);
  if (ec) return common::make_error(kStorageUnavailable, "storage folder");
  auto db = Database::open(config.storage_dir / kQueueFileName, kBusyTimeoutMs);
  if (!db) return db.error();
  std::unique_ptr<QueueStore> store(new QueueStore(config, std::move(*db)));

  if (auto st = store->db_->exec(kSettingsAndSchema); !st) return st.error();
  // A sound file answers with the single row "ok" and a damaged one with descriptions, so the
  // first row decides.
  auto check = store->db_->prepare("PRAGMA quick_check");
  if (!check) return check.error();
  auto row = check->step();
  if (!row) return row.error();
  if (!*row || check->column_text(0) != "ok") return common::make_error(kQueueCorrupt);

  auto stored = store->load_identity();
  if (!stored) return stored.error();
  if (!*stored) {
    store->identity_ = new_identity(config.capture_enabled, config.expires_at_ms);
  } else {
    // A stored identity that can't be read fails the open; it is not replaced by a new one.
    auto identity = read_identity(**stored);
    if (!identity) return identity.error();
    store->identity_ = *identity;
  }
  return store;
}

// BEGIN IMMEDIATE takes the write lock first, so the step doesn't run while another connection is
// writing. SQLite refuses a BEGIN inside a transaction, so a step must not call this method again,
// nor prune_events.
common::Status QueueStore::with_transaction(const std::function<common::Status()>& step) {
  const AnalyticsIdentity saved = identity_;
  if (auto st = db_->exec("BEGIN IMMEDIATE"); !st) return st;
  common::Status result = step();
  if (result) result = db_->exec("COMMIT");
  if (!result) {
    (void)db_->exec("ROLLBACK");
    identity_ = saved;
  }
  return result;
}

common::Result<std::optional<std::string>> QueueStore::load_identity() {
  auto st = db_->prepare("SELECT value FROM metadata WHERE key='identity'");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st->column_text(0));
}

common::Status QueueStore::save_identity() {
  return store_metadata("identity", identity_text(identity_));
}

common::Result<std::optional<std::string>> QueueStore::load_metadata(std::string_view key) {
  auto st = db_->prepare("SELECT value FROM metadata WHERE key=?");
  if (!st) return st.error();
  st->text(1, key);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(st->column_text(0));
}

common::Status QueueStore::store_metadata(std::string_view key, std::string_view value) {
  auto st = db_->prepare("INSERT OR REPLACE INTO metadata(key,value) VALUES(?,?)");
  if (!st) return st.error();
  return st->text(1, key).text(2, value).run();
}

common::Status QueueStore::insert_event(const CapturedEvent& event, std::int64_t captured) {
  const std::string payload = captured_event_text(event);
  auto& counters = identity_.diagnostics;
  if (payload.size() > kMaxPayloadBytes) {
    ++counters.rejected;
    return {};
  }
  const Admission rule = admission_of(event.get(Field::event_name));
  const auto bytes = static_cast<std::int64_t>(payload.size());

  std::int64_t count = 0;
  std::int64_t sum = 0;
  {
    // An aggregate without GROUP BY yields one row even for an empty table, and coalesce turns its
    // null sum into 0.
    auto totals = db_->prepare("SELECT count(*),coalesce(sum(bytes),0) FROM events");
    if (!totals) return totals.error();
    auto row = totals->step();
    if (!row) return row.error();
    count = totals->column_integer(0);
    sum = totals->column_integer(1);
  }
  // The new row needs a free slot, hence >=, while a byte sum that lands exactly on the cap still
  // fits. With 4499 rows stored a low event goes straight in; with 4500 one row has to leave
  // first.
  while (count >= rule.row_cap || sum + bytes > rule.byte_cap) {
    std::string id;
    std::int64_t victim_bytes = 0;
    {
      // The lowest priority goes first, then the oldest event, then the smallest id. A completed
      // action can therefore evict anything, but takes another completed action only when nothing
      // lower is left.
      auto victim = db_->prepare(
          "SELECT id,bytes FROM events WHERE priority <= ? ORDER BY priority,captured,id LIMIT 1");
      if (!victim) return victim.error();
      victim->integer(1, rule.priority);
      auto found = victim->step();
      if (!found) return found.error();
      if (!*found) {
        ++counters.overflow;  // nothing may make room: the new event is dropped
        return {};
      }
      id = victim->column_text(0);
      victim_bytes = victim->column_integer(1);
    }
    if (auto st = delete_event(id); !st) return st;
    ++counters.overflow;
    // Adjusting the totals here saves a new aggregate query for each evicted row.
    --count;
    sum -= victim_bytes;
  }
  auto insert =
      db_->prepare("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,?,?,?)");
  // A duplicate id violates the primary key and comes back as an error, so a surrounding
  // transaction undoes the evictions too.
  if (!insert) return insert.error();
  return insert->text(1, event.event_id)
      .integer(2, captured)
      .integer(3, rule.priority)
      .text(4, payload)
      .integer(5, bytes)
      .run();
}

// Collects the first column of each row, which select_batch uses for payloads, not ids. An error
// midway discards what was collected.
common::Result<std::vector<std::string>> QueueStore::ids_of(Statement statement) {
  std::vector<std::string> ids;
  for (;;) {
    auto row = statement.step();
    if (!row) return row.error();
    if (!*row) return ids;
    ids.push_back(statement.column_text(0));
  }
}

common::Status QueueStore::prune_events(std::int64_t now) {
  // Raised before the pages run, so a rolled-back page restores an identity that already has the
  // new value. If no event is outside the window, nothing here saves it.
  identity_.high_water = std::max(identity_.high_water, now);
  const std::int64_t lower = identity_.high_water - kRetentionMs;
  const std::int64_t upper = now + kFutureSlackMs;
  for (;;) {
    // Each pass deletes what it selected, so the query needs no offset and an empty page ends the
    // loop.
    auto select = db_->prepare("SELECT id FROM events WHERE captured < ? OR captured > ? LIMIT 64");
    if (!select) return select.error();
    select->integer(1, lower).integer(2, upper);
    auto ids = ids_of(std::move(*select));
    if (!ids) return ids.error();
    if (ids->empty()) break;
    auto st = with_transaction([&]() -> common::Status {
      for (const auto& id : *ids) {
        if (auto deleted = delete_event(id); !deleted) return deleted;
        ++identity_.diagnostics.expired;
      }
      return save_identity();
    });
    if (!st) return st;
  }
  auto old_operations = db_->prepare("DELETE FROM operations WHERE started < ?");
  if (!old_operations) return old_operations.error();
  return old_operations->integer(1, identity_.high_water - kRetentionMs).run();
}

// The id breaks ties between equal times, which keeps the order stable. The rows stay in the table
// until delete_event removes them.
common::Result<std::vector<std::string>> QueueStore::select_batch() {
  auto st = db_->prepare("SELECT payload FROM events ORDER BY captured,id LIMIT 50");
  if (!st) return st.error();
  return ids_of(std::move(*st));
}

common::Status QueueStore::delete_event(std::string_view event_id) {
  auto st = db_->prepare("DELETE FROM events WHERE id=?");
  if (!st) return st.error();
  return st->text(1, event_id).run();
}

common::Result<AnalyticsDiagnostics> QueueStore::queue_snapshot() {
  auto st = db_->prepare("SELECT count(*) FROM events");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  AnalyticsDiagnostics snapshot = identity_.diagnostics;
  snapshot.queued = static_cast<std::uint64_t>(st->column_integer(0));
  return snapshot;
}

common::Result<std::vector<std::string>> QueueStore::any_event_ids() {
  // No order is promised, and a full page can mean that more rows remain.
  auto st = db_->prepare("SELECT id FROM events LIMIT 64");
  if (!st) return st.error();
  return ids_of(std::move(*st));
}

}  // namespace ovrim::analytics
