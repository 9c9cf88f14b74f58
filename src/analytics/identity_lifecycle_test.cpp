/*
 * Runs the purge, reconciliation and session code against queue stores opened in temporary
 * folders. The purge tests queue events, copy the identity, make the call and compare the
 * identity, the queue and the metadata with what was there before. Opening a second store in the
 * same folder stands for a restart, and one test kills a child process in mid-purge to check the
 * recovery.
 */
#include "analytics/identity_lifecycle.hpp"

#include <gtest/gtest.h>

#include "analytics/test_support.hpp"
#include "platform/testing/temp_folder.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ovrim::analytics {
namespace {

using testing::allowed_config;
using testing::kCutOff;
using testing::kNow;
using testing::sample_event;

class IdentityLifecycleTest : public ::testing::Test {
 protected:
  // Records a failure and returns null when the store does not open; EXPECT is used because
  // gtest's fatal ASSERT macros need a function that returns void.
  std::unique_ptr<QueueStore> open(const AnalyticsConfig& config) {
    auto store = QueueStore::open(config);
    EXPECT_TRUE(store.ok());
    return store.ok() ? std::move(*store) : nullptr;
  }
  // Uses the fixture's folder, so a later call in the same test finds what an earlier store saved.
  std::unique_ptr<QueueStore> open() { return open(allowed_config(dir_.path())); }
  // Inserts events e0, e1 and so on in one transaction, which also saves the identity, so edits a
  // test made in memory beforehand are stored with them.
  void queue(QueueStore& store, int n) {
    ASSERT_TRUE(store
                    .with_transaction([&]() -> common::Status {
                      for (int i = 0; i < n; ++i) {
                        if (auto st = store.insert_event(
                                sample_event(event_names::screen_viewed,
                                             std::string("e").append(std::to_string(i))),
                                kNow);
                            !st) {
                          return st;
                        }
                      }
                      return store.save_identity();
                    })
                    .ok());
  }

  platform::testing::TempFolder dir_;
};

// Runs reconcile_identity on a new store for each row and tells the outcome from what changed,
// since decide is local to its own source file.
TEST_F(IdentityLifecycleTest, ReconcileDecisionTable) {
  enum class Marker { None, True, False };
  enum class Expect { Nothing, PurgeEnrolled, PurgeNotEnrolled, SetCutOff };
  struct Case {
    Marker marker;
    bool allowed;
    bool enabled;
    std::optional<std::int64_t> enrolled;
    Expect expect;
  };
  // The first three rows have a marker, which decides together with allowed. The last three test
  // the re-enrolment limit: an identity enrolled 86400001 ms before the configured cut-off is
  // purged, one at 86400000 ms is kept, and so is one enrolled 5 ms beyond it.
  const Case cases[] = {
      {Marker::False, true, true, kCutOff, Expect::PurgeNotEnrolled},
      {Marker::True, true, false, kCutOff, Expect::PurgeEnrolled},
      {Marker::True, false, true, kCutOff, Expect::PurgeNotEnrolled},
      {Marker::None, false, true, kCutOff, Expect::PurgeNotEnrolled},
      {Marker::None, true, true, std::nullopt, Expect::SetCutOff},
      {Marker::None, true, true, kCutOff, Expect::Nothing},
      {Marker::None, true, false, std::nullopt, Expect::PurgeEnrolled},
      {Marker::None, true, false, kCutOff - 86400001, Expect::PurgeEnrolled},
      {Marker::None, true, false, kCutOff - 86400000, Expect::Nothing},
      {Marker::None, true, false, kCutOff + 5, Expect::Nothing},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    platform::testing::TempFolder dir;
    AnalyticsConfig config = allowed_config(dir.path());
    config.capture_enabled = c.allowed;
    auto store = open(config);
    store->identity().enabled = c.enabled;
    store->identity().enrolled_expires_at_ms = c.enrolled;
    store->identity().diagnostics.rejected = 7;
    queue(*store, 3);
    if (c.marker != Marker::None) {
      // The spaces around true show that the marker is parsed as JSON, not compared as text.
      ASSERT_TRUE(
          store->store_metadata("purge", c.marker == Marker::True ? " true " : "false").ok());
    }
    ASSERT_TRUE(store->store_metadata("release", "{}").ok());
    const AnalyticsIdentity before = store->identity();

    ASSERT_TRUE(reconcile_identity(*store, kNow).ok());
    const auto& after = store->identity();
    // reset_identity draws a new generation, so a changed one is the sign of a purge.
    const bool purged = after.generation != before.generation;
    EXPECT_EQ(purged, c.expect == Expect::PurgeEnrolled || c.expect == Expect::PurgeNotEnrolled);
    EXPECT_EQ(store->queue_snapshot()->queued, purged ? 0u : 3u);
    EXPECT_EQ(store->load_metadata("release")->has_value(), !purged);
    // Asks that no marker outlives a purge; rows that did not purge pass whatever they hold.
    EXPECT_FALSE(store->load_metadata("purge")->has_value() && purged);
    EXPECT_EQ(after.diagnostics.rejected, 7u);
    switch (c.expect) {
      case Expect::PurgeEnrolled:
        EXPECT_TRUE(after.enabled);
        EXPECT_EQ(after.enrolled_expires_at_ms, kCutOff);
        break;
      case Expect::PurgeNotEnrolled:
        EXPECT_FALSE(after.enabled);
        break;
      case Expect::SetCutOff:
        EXPECT_EQ(after.enrolled_expires_at_ms, kCutOff);
        break;
      case Expect::Nothing:
        EXPECT_EQ(after.enabled, before.enabled);
        EXPECT_EQ(after.enrolled_expires_at_ms, before.enrolled_expires_at_ms);
        break;
    }
    // Reconciliation always saves what it decided; the high-water mark its pruning raised is
    // stored only with the next save.
    auto stored = read_identity(**store->load_identity()).value();
    stored.high_water = after.high_water;
    EXPECT_EQ(stored, after);
  }
}

TEST_F(IdentityLifecycleTest, PurgeDeletesInPagesAndRenewsEverything) {
  auto store = open();
  queue(*store, 150);
  store->identity().diagnostics.overflow = 9;
  ASSERT_TRUE(store->database()
                  .exec("INSERT INTO operations(id,started,payload) VALUES('op',1,'{}')")
                  .ok());
  const AnalyticsIdentity before = store->identity();
  int commits = 0;
  // Set after the events are queued, so the count covers the purge alone. The last fetch finds no
  // ids and opens no transaction, hence five commits: one for the marker, three for the pages and
  // one at the end.
  store->database().set_commit_hook([&] { ++commits; });
  ASSERT_TRUE(reset_identity(*store, true).ok());
  EXPECT_EQ(commits, 5);  // marker, 64, 64, 22, final
  const auto& after = store->identity();
  EXPECT_NE(after.generation, before.generation);
  EXPECT_NE(after.subject, before.subject);
  EXPECT_NE(after.session, before.session);
  // Includes the overflow count of 9 set above: the counters outlive the identity they were
  // gathered under.
  EXPECT_EQ(after.diagnostics, before.diagnostics);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(store->queue_snapshot()->queued, 0u);
  EXPECT_FALSE(store->load_metadata("purge")->has_value());
  auto ops = store->database().prepare("SELECT count(*) FROM operations");
  ASSERT_TRUE(ops->step().value());
  EXPECT_EQ(ops->column_integer(0), 0);
}

TEST_F(IdentityLifecycleTest, CaptureNotAllowedRotatesTheIdentityAtEveryOpen) {
  AnalyticsConfig config = allowed_config(dir_.path());
  config.capture_enabled = false;
  common::Uuid first;
  {
    auto store = open(config);
    ASSERT_TRUE(reconcile_identity(*store, kNow).ok());
    first = store->identity().generation;
  }
  auto store = open(config);
  // Opening alone keeps the saved identity; the change comes from reconcile_identity, which purges
  // even an identity that is already disabled.
  EXPECT_EQ(store->identity().generation, first);
  ASSERT_TRUE(reconcile_identity(*store, kNow).ok());
  EXPECT_NE(store->identity().generation, first);
  EXPECT_FALSE(store->identity().enabled);
}

#ifndef _WIN32
TEST_F(IdentityLifecycleTest, KilledAfterTheMarkerThePurgeRunsAgainAtTheNextOpen) {
  common::Uuid old_generation;
  {
    // This store is closed before the fork, so the child opens one of its own rather than inherit
    // it.
    auto store = open();
    queue(*store, 70);
    ASSERT_TRUE(store->save_identity().ok());
    old_generation = store->identity().generation;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = QueueStore::open(allowed_config(dir_.path()));
    // Exit code 3 means the store did not open, and 4 below means the purge returned; both fail
    // the signal check in the parent. _exit also skips the exit handlers copied from the parent.
    if (!store.ok()) _exit(3);
    (void)reset_identity(**store, true, [] { raise(SIGKILL); });
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // SIGKILL cannot be caught, so this store reads just what the marker transaction had committed:
  // a new identity, a marker of true and the events untouched.
  auto store = open();
  const common::Uuid marked_generation = store->identity().generation;
  EXPECT_NE(marked_generation, old_generation);  // the marker transaction committed it
  EXPECT_EQ(load_purge_marker(*store).value(), std::optional<bool>(true));
  EXPECT_EQ(store->queue_snapshot()->queued, 70u);
  ASSERT_TRUE(reconcile_identity(*store, kNow).ok());
  // The recovery starts the purge over, so the generation changes a second time.
  EXPECT_NE(store->identity().generation, marked_generation);
  EXPECT_TRUE(store->identity().enabled);
  EXPECT_EQ(store->queue_snapshot()->queued, 0u);
  EXPECT_FALSE(load_purge_marker(*store)->has_value());
}
#endif

TEST_F(IdentityLifecycleTest, UnreadablePurgeMarkerFailsTheReconciliation) {
  auto store = open();
  // This is valid JSON, but a number, so load_purge_marker returns an error instead of taking it
  // as true.
  ASSERT_TRUE(store->store_metadata("purge", "1").ok());
  EXPECT_FALSE(reconcile_identity(*store, kNow).ok());
}

TEST_F(IdentityLifecycleTest, SessionEdges) {
  auto store = open();
  auto& id = store->identity();
  struct Step {
    std::int64_t offset;  // from the previous step's time
    bool interactive;
    bool new_session;
  };
  // Offsets add up, and an interactive step moves last_activity. The step back of 300000 ms keeps
  // the session but sets last_activity to that earlier time, so the next step, 300001 ms further
  // back, is measured from there.
  const Step steps[] = {
      {0, false, true},             // no session yet: even a background event starts one
      {1799999, true, false},       // within 30 minutes of the session start
      {1800000, true, true},        // 30 minutes of silence
      {-300000, true, false},       // the clock went back 5 minutes: same session
      {-300001, true, true},        // further back: a new one
      {3 * 3600000, false, false},  // background events never extend or start a session
  };
  std::int64_t t = kNow;
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(index++);
    t += s.offset;
    const auto session_before = id.session;
    const auto activity_before = id.last_activity;
    const auto queued_before = store->queue_snapshot()->queued;
    auto event = new_event(*store, event_names::control_activated,
                           std::string("id-").append(std::to_string(index)), t, s.interactive);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(id.session != session_before, s.new_session);
    EXPECT_EQ(event->session_id, common::format_uuid(id.session));
    // new_event stores the session_started event and not the one it returns, so the queue grows by
    // one or not at all.
    EXPECT_EQ(store->queue_snapshot()->queued, queued_before + (s.new_session ? 1 : 0));
    if (!s.interactive && !s.new_session) {
      EXPECT_EQ(id.last_activity, activity_before);
    }
  }
}

TEST_F(IdentityLifecycleTest, NewEventIsStampedAndItsSessionStartComesFirst) {
  AnalyticsConfig config = allowed_config(dir_.path());
  auto store = open(config);
  auto event = new_event(*store, event_names::screen_viewed, "6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00",
                         1765000000123, true);
  ASSERT_TRUE(event.ok());
  const std::string subject = common::format_uuid(store->identity().subject);
  const std::string session = common::format_uuid(store->identity().session);
  // The comparison is on the exact text, so it fixes the key order as well as the values; the last
  // three digits of 1765000000123 survive as .123.
  EXPECT_EQ(captured_event_text(*event),
            R"({"schema_version":1,"event_id":"6f1c2b7e-1d1a-4f35-9f0e-3c3a2b1a0f00",)"
            R"("project":"vpn","environment":"qa","component":"desktop","platform":"windows",)"
            R"("subject_id":")" +
                subject + R"(","session_id":")" + session +
                R"(","occurred_at":"2025-12-06T05:46:40.123Z","app_version":"0.4.5",)"
                R"("app_build":"0.4.5","release_channel":"stable","sdk_version":"0.1.0",)"
                R"("event_name":"screen_viewed"})");
  auto batch = store->select_batch();
  // The returned event was never inserted, so the batch holds the session start alone.
  ASSERT_EQ(batch->size(), 1u);
  auto started = read_captured_event(batch->front());
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->get(Field::event_name), event_names::session_started);
  EXPECT_NE(started->event_id, event->event_id);
  EXPECT_EQ(started->session_id, session);
  EXPECT_EQ(started->occurred_at, event->occurred_at);
}

}  // namespace
}  // namespace ovrim::analytics
