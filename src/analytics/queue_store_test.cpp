/*
 * Exercises the queue against real SQLite files, with a fresh fixture and folder for each test.
 * Most tests open a store, fill it with events whose ids and capture times rise together, and then
 * name the exact rows that must survive eviction or pruning. Counters are read from the in-memory
 * identity, rows through the store's own connection. Where a failure is needed, a test edits the
 * file's bytes, stores a bad identity, repeats an id or locks the file from a second connection.
 */
#include "analytics/queue_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "analytics/test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::analytics {
namespace {

using testing::allowed_config;
using testing::kNow;
using testing::sample_event;

// Reads a setting through the store's own connection; another connection would show its own
// defaults for the settings that aren't kept in the file.
std::string pragma(QueueStore& store, const char* sql) {
  auto st = store.database().prepare(sql);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(st->step().value());
  return st->column_text(0);
}

class QueueStoreTest : public ::testing::Test {
 protected:
  // Gives null after a recorded failure, so a test can stop with ASSERT_TRUE. A second call in the
  // same test reopens the same file.
  std::unique_ptr<QueueStore> open() {
    auto store = QueueStore::open(allowed_config(dir_.path()));
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().detail);
    return store.ok() ? std::move(*store) : nullptr;
  }
  // Inserts events in one transaction (each commit of the store is durable, so a fill of
  // thousands of rows commits once).
  void fill(QueueStore& store, Member name, int n, std::int64_t captured, std::size_t bytes = 0) {
    // A cache large enough for the whole fill keeps SQLite from spilling (and syncing) mid-way.
    ASSERT_TRUE(store.database().exec("PRAGMA cache_size=-32000").ok());
    // A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store
                    .with_transaction([&]() -> common::Status {
                      for (int i = 0; i < n; ++i) {
                        char id[40];
                        // The index is zero-padded so that text order matches number order, and
                        // the capture time rises by 1 ms with it. "fill-3-000001" is thus the
                        // second oldest event of the name whose number is 3.
                        std::snprintf(id, sizeof id, "fill-%d-%06d", int(name), i);
                        if (auto st =
                                store.insert_event(sample_event(name, id, bytes), captured + i);
                            !st) {
                          return st;
                        }
                      }
                      // The step doesn't save the identity, so counters changed by a fill stay in
                      // memory only.
                      return {};
                    })
                    .ok());
  }
  // Sorted like a batch, so front() is the oldest event and back() the newest.
  std::vector<std::string> ids(QueueStore& store) {
    std::vector<std::string> out;
    auto st = store.database().prepare("SELECT id FROM events ORDER BY captured,id");
    while (st->step().value()) out.push_back(st->column_text(0));
    return out;
  }

  // Stores are locals of the test body, so they are destroyed before this folder.
  platform::testing::TempFolder dir_;
};

TEST_F(QueueStoreTest, OpenAppliesTheSettingsAndSchema) {
  auto store = open();
  ASSERT_TRUE(store);
  // SQLite answers some of these with numbers: auto_vacuum 1 and synchronous 2 both mean FULL.
  EXPECT_EQ(pragma(*store, "PRAGMA auto_vacuum"), "1");
  EXPECT_EQ(pragma(*store, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(pragma(*store, "PRAGMA synchronous"), "2");
  EXPECT_EQ(pragma(*store, "PRAGMA max_page_count"), "2048");
  EXPECT_EQ(pragma(*store, "PRAGMA secure_delete"), "1");
  std::vector<std::string> schema;
  // The condition skips the automatic indexes behind the TEXT primary keys, which have no SQL
  // text, and rowid gives the order of creation.
  auto st = store->database().prepare(
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  while (st->step().value()) schema.push_back(st->column_text(0));
  // SQLite keeps the statements without their IF NOT EXISTS.
  const std::vector<std::string> expected = {
      "CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL)",
      "CREATE TABLE events(id TEXT PRIMARY KEY,captured INTEGER NOT NULL,priority INTEGER NOT "
      "NULL,payload TEXT NOT NULL,bytes INTEGER NOT NULL)",
      "CREATE INDEX event_order ON events(captured,id)",
      "CREATE TABLE operations(id TEXT PRIMARY KEY,started INTEGER NOT NULL,payload TEXT NOT "
      "NULL)"};
  EXPECT_EQ(schema, expected);
  // A new store keeps its identity in memory only until it is saved.
  EXPECT_FALSE(store->load_identity()->has_value());
  EXPECT_TRUE(store->identity().enabled);
}

TEST_F(QueueStoreTest, IdentitySurvivesReopening) {
  AnalyticsIdentity saved;
  {
    auto store = open();
    store->identity().failures = 3;
    // No transaction is needed around this call, since a lone INSERT commits by itself.
    ASSERT_TRUE(store->save_identity().ok());
    saved = store->identity();
  }
  auto store = open();
  EXPECT_EQ(store->identity(), saved);
}

TEST_F(QueueStoreTest, DamagedFileIsCorruptAndLeftAsItIs) {
  {
    auto store = open();
    fill(*store, event_names::screen_viewed, 300, kNow);
  }
  const auto file = dir_.path() / kQueueFileName;
  std::int64_t root = 0;
  {
    auto store = open();
    // The root page is looked up, not assumed, and this store closes before the file is edited.
    auto st = store->database().prepare("SELECT rootpage FROM sqlite_master WHERE name='events'");
    ASSERT_TRUE(st->step().value());
    root = st->column_integer(0);
  }
  {
    // The cell count of the events table's root page becomes absurd.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1, so page 3 would start at byte 8192 and have its cell count at 8195. The
    // two bytes written make 65535 cells, far more than a 4096-byte page can hold.
    f.seekp((root - 1) * 4096 + 3);
    f.write("\xff\xff", 2);
  }
  auto read = [&] {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Setting auto_vacuum at every open is a write that bumps the header's change counter (and
  // the version stamp beside it) even on a damaged file; everything else stays as it was.
  auto content = [&] {
    std::string bytes = read();
    // Bytes 24 to 27 are the change counter, 92 to 95 the counter value the version stamp belongs
    // to, and 96 to 99 the stamp. They are zeroed in both copies, so the comparison covers the
    // rest of the file.
    for (std::size_t i : {24, 25, 26, 27, 92, 93, 94, 95, 96, 97, 98, 99}) bytes[i] = 0;
    return bytes;
  };
  const std::string before = content();
  // Called directly because the fixture's open() would record the expected error as a test
  // failure.
  auto store = QueueStore::open(allowed_config(dir_.path()));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.code(), "queue_corrupt");
  // EXPECT_EQ would print both binary files on a mismatch.
  EXPECT_TRUE(content() == before);
}

TEST_F(QueueStoreTest, UnreadableStoredIdentityFailsTheOpen) {
  {
    auto store = open();
    // The text is well-formed JSON with one field, so the database passes its check and the open
    // fails later, in read_identity.
    ASSERT_TRUE(store->store_metadata("identity", R"({"generation":1})").ok());
  }
  auto store = QueueStore::open(allowed_config(dir_.path()));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.code(), "invalid_json");
}

TEST_F(QueueStoreTest, PayloadSizeBound) {
  auto store = open();
  ASSERT_TRUE(store->insert_event(sample_event(event_names::screen_viewed, "a", 2048), kNow).ok());
  // One byte over the bound is still a success for the caller; only the counter and the missing
  // row tell.
  ASSERT_TRUE(store->insert_event(sample_event(event_names::screen_viewed, "b", 2049), kNow).ok());
  EXPECT_EQ(ids(*store), std::vector<std::string>{"a"});
  EXPECT_EQ(store->identity().diagnostics.rejected, 1u);
  // Also shows that the size given to sample_event is the length of the whole stored text.
  EXPECT_EQ(store->select_batch()->front().size(), 2048u);
}

TEST_F(QueueStoreTest, RowCapsAndEvictionByPriority) {
  auto store = open();
  fill(*store, event_names::control_activated, 4500, kNow);  // priority 1, oldest first
  // The reference stays good across transactions, because a rollback assigns the saved identity
  // back into the same member.
  auto& counters = store->identity().diagnostics;

  // Priority 0 may only evict priority 0: nothing to evict, dropped.
  ASSERT_TRUE(store->insert_event(sample_event(event_names::screen_viewed, "view"), kNow).ok());
  EXPECT_EQ(counters.overflow, 1u);
  EXPECT_EQ(store->queue_snapshot()->queued, 4500u);

  // Priority 1 evicts the oldest priority-1 event.
  ASSERT_TRUE(
      store->insert_event(sample_event(event_names::control_activated, "ctl"), kNow + 9000).ok());
  EXPECT_EQ(counters.overflow, 2u);
  auto now_ids = ids(*store);
  // "fill-3-000000" had the earliest capture time and made way for "ctl".
  EXPECT_EQ(now_ids.front(), "fill-3-000001");
  EXPECT_EQ(now_ids.back(), "ctl");

  // Priority 2 has its own higher cap: admitted without eviction up to 5000 rows.
  fill(*store, event_names::action_completed, 500, kNow + 10000);
  // Each of the 500 inserts saw between 4500 and 4999 rows, below the cap of 5000, so the counter
  // hasn't moved.
  EXPECT_EQ(counters.overflow, 2u);
  EXPECT_EQ(store->queue_snapshot()->queued, 5000u);
  ASSERT_TRUE(
      store->insert_event(sample_event(event_names::action_completed, "done"), kNow + 20000).ok());
  EXPECT_EQ(counters.overflow, 3u);
  // The victim is again the oldest priority-1 event, although the newcomer could have evicted
  // priority 2 as well.
  EXPECT_EQ(ids(*store).front(), "fill-3-000002");
}

TEST_F(QueueStoreTest, EqualPriorityAndTimeEvictsTheSmallerId) {
  auto store = open();
  ASSERT_TRUE(
      store
          ->with_transaction([&]() -> common::Status {
            for (int i = 0; i < 4500; ++i) {
              char id[16];
              // The first row inserted is "id-04499" and the last "id-00000". Breaking ties by
              // insertion order would evict the former, so the checks below tell the two rules
              // apart.
              std::snprintf(id, sizeof id, "id-%05d", 4499 - i);  // inserted in descending id order
              if (auto st = store->insert_event(sample_event(event_names::screen_viewed, id), kNow);
                  !st) {
                return st;
              }
            }
            return {};
          })
          .ok());
  // The victim is chosen before the insert, so "new" itself is no candidate.
  ASSERT_TRUE(store->insert_event(sample_event(event_names::screen_viewed, "new"), kNow).ok());
  auto all = ids(*store);
  EXPECT_EQ(std::count(all.begin(), all.end(), "id-00000"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "id-00001"), 1);
}

TEST_F(QueueStoreTest, ByteCapEvictsBeforeTheRowCap) {
  auto store = open();
  // 4289 payloads of 1100 bytes and one of 692 fill the 0x480000 bytes of priority 0 exactly,
  // below the row cap of 4500.
  fill(*store, event_names::screen_viewed, 4289, kNow, 1100);
  // 4289 * 1100 + 692 = 4718592, which equals the cap and doesn't exceed it, so nothing is
  // evicted.
  ASSERT_TRUE(
      store->insert_event(sample_event(event_names::screen_viewed, "last", 692), kNow + 5000).ok());
  EXPECT_EQ(store->identity().diagnostics.overflow, 0u);
  EXPECT_EQ(store->queue_snapshot()->queued, 4290u);
  // Another 692 bytes would exceed the cap. Evicting the oldest 1100 leaves 4717492, and the new
  // total of 4718184 fits, so one eviction is enough and the row count stays the same.
  ASSERT_TRUE(
      store->insert_event(sample_event(event_names::screen_viewed, "more", 692), kNow + 5001).ok());
  EXPECT_EQ(store->identity().diagnostics.overflow, 1u);
  EXPECT_EQ(store->queue_snapshot()->queued, 4290u);
  EXPECT_EQ(ids(*store).front(), "fill-1-000001");
}

TEST_F(QueueStoreTest, PruningKeepsTheInclusiveWindowAndNeverWidensIt) {
  auto store = open();
  const std::int64_t lower = kNow - kRetentionMs;
  const std::int64_t upper = kNow + kFutureSlackMs;
  struct Row {
    const char* id;
    std::int64_t captured;
  };
  // One row on each edge and one a millisecond beyond it; insert_event takes any capture time, so
  // all four get stored.
  const Row rows[] = {
      {"too-old", lower - 1}, {"oldest", lower}, {"newest", upper}, {"too-new", upper + 1}};
  for (const auto& r : rows) {
    ASSERT_TRUE(
        store->insert_event(sample_event(event_names::screen_viewed, r.id), r.captured).ok());
  }
  ASSERT_TRUE(store->prune_events(kNow).ok());
  EXPECT_EQ(ids(*store), (std::vector<std::string>{"oldest", "newest"}));
  EXPECT_EQ(store->identity().diagnostics.expired, 2u);
  EXPECT_EQ(store->identity().high_water, kNow);

  // The clock set back an hour: the window's lower edge stays at the highest time seen.
  ASSERT_TRUE(
      store->insert_event(sample_event(event_names::screen_viewed, "stale"), lower - 10).ok());
  // The upper edge follows the clock to kNow - 3300000, which drops "newest". Had the lower edge
  // moved back an hour too, "stale" would have survived.
  ASSERT_TRUE(store->prune_events(kNow - 3600000).ok());
  EXPECT_EQ(ids(*store), (std::vector<std::string>{"oldest"}));  // "newest" is now too new
  EXPECT_EQ(store->identity().high_water, kNow);
}

TEST_F(QueueStoreTest, PruningRunsOneTransactionPerPageOf64) {
  auto store = open();
  // Even the last of these, at 871 ms before the lower edge, is expired.
  fill(*store, event_names::screen_viewed, 130, kNow - kRetentionMs - 1000);
  int commits = 0;
  // Set after the fill, so the fill's own commit isn't counted.
  store->database().set_commit_hook([&] { ++commits; });
  ASSERT_TRUE(store->prune_events(kNow).ok());
  EXPECT_EQ(commits, 4);  // pages of 64, 64 and 2, then the operations deletion on its own
  EXPECT_EQ(store->identity().diagnostics.expired, 130u);
  EXPECT_EQ(store->queue_snapshot()->queued, 0u);
}

TEST_F(QueueStoreTest, SnapshotCountsRowsWhateverTheStoredQueuedSays) {
  auto store = open();
  // A value that can't match the table, to show that the snapshot replaces it while overflow
  // passes through.
  store->identity().diagnostics.queued = 999;
  store->identity().diagnostics.overflow = 4;
  fill(*store, event_names::screen_viewed, 3, kNow);
  auto snapshot = store->queue_snapshot();
  EXPECT_EQ(snapshot->queued, 3u);
  EXPECT_EQ(snapshot->overflow, 4u);
}

TEST_F(QueueStoreTest, FailedTransactionRestoresTheIdentityAndRollsBack) {
  auto store = open();
  const AnalyticsIdentity before = store->identity();
  auto st = store->with_transaction([&]() -> common::Status {
    store->identity().failures = 8;
    // This insert succeeds, so there is a row for the rollback to remove.
    if (auto inserted = store->insert_event(sample_event(event_names::screen_viewed, "x"), kNow);
        !inserted) {
      return inserted;
    }
    // The same id again violates the key: the step fails.
    return store->insert_event(sample_event(event_names::screen_viewed, "x"), kNow);
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), "storageUnavailable");
  EXPECT_EQ(store->identity(), before);
  EXPECT_EQ(store->queue_snapshot()->queued, 0u);
}

TEST_F(QueueStoreTest, WriterElsewhereMakesTheTransactionFailAfterTheBusyTimeout) {
  auto store = open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / kQueueFileName).string().c_str(), &other), SQLITE_OK);
  // Takes the write lock on a second connection, so the store's own BEGIN IMMEDIATE waits out the
  // 1000 ms busy timeout and fails.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const AnalyticsIdentity before = store->identity();
  bool ran = false;
  auto st = store->with_transaction([&]() -> common::Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(store->identity(), before);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // Once the lock is gone the same store works again: the failed BEGIN left no transaction open.
  EXPECT_TRUE(store->with_transaction([] { return common::Status{}; }).ok());
}

}  // namespace
}  // namespace ovrim::analytics
