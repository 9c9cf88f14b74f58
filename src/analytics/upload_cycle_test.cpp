/*
 * Tests the upload cycle at three depths. ReceiptsTest calls apply_receipts and record_failure
 * directly on a real store in a temporary folder. UploadCycleTest drives the worker turn by turn
 * on a manual clock against a fake collector, with the exchange run inside start_upload, so every
 * delay can be checked to the millisecond. The last test lets the client use its own threads and
 * therefore polls for its outcome. The latter two are left out on Windows.
 */
#include "analytics/upload_cycle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "analytics/client.hpp"
#include "analytics/operations.hpp"
#include "analytics/queue_worker.hpp"
#include "analytics/test_support.hpp"
#include "platform/testing/temp_folder.hpp"

#ifndef _WIN32
#include "analytics/fake_collector.hpp"
#endif

namespace ovrim::analytics {
namespace {

using testing::allowed_config;
using testing::kNow;
using testing::sample_event;

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old store is released before the folder is opened again, so what the new one knows comes
    // from disk, as after a restart.
    store_.reset();
    auto store = QueueStore::open(allowed_config(dir_.path()));
    ASSERT_TRUE(store);
    store_ = std::move(store).value();
    ASSERT_TRUE(store_->save_identity());
  }
  // Ten queued events "e0".."e9", the batch that was sent.
  std::vector<CapturedEvent> queue_ten() {
    // Tables of cases reuse one store and the same ids, so rows left by an earlier case would
    // spoil the counts of the next.
    EXPECT_TRUE(store_->database().exec("DELETE FROM events"));
    std::vector<CapturedEvent> batch;
    for (int i = 0; i < 10; ++i) {
      batch.push_back(
          sample_event(event_names::screen_viewed, std::string("e").append(std::to_string(i))));
      EXPECT_TRUE(store_->insert_event(batch.back(), kNow + i));
    }
    return batch;
  }
  std::uint64_t queued() { return store_->queue_snapshot()->queued; }

  platform::testing::TempFolder dir_;
  std::unique_ptr<QueueStore> store_;
};

// Builds n receipts for consecutive ids from "e" plus first on: receipts(3, "rejected", false, 7)
// names e7, e8 and e9.
std::vector<Receipt> receipts(int n, const char* status, bool retryable, int first = 0) {
  std::vector<Receipt> out;
  for (int i = first; i < first + n; ++i)
    out.push_back({std::string("e").append(std::to_string(i)), status, retryable});
  return out;
}

// Joins two lists so that a mixed reply reads as a sum in the tables; the left one is taken by
// value and extended.
std::vector<Receipt> operator+(std::vector<Receipt> a, const std::vector<Receipt>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ReceiptsTest, ReceiptTable) {
  struct Case {
    const char* name;
    std::vector<Receipt> reply;
    bool refused;
    std::uint64_t deleted;
    std::uint64_t rejected;
    std::uint32_t failures;  // after, from 3 before
    std::int64_t next_retry;
  };
  // Differs from the time the events were queued, so a retry time reckoned from the wrong instant
  // would show.
  const std::int64_t now = kNow + 1000;
  auto with = [](std::vector<Receipt> r, Receipt extra) {
    r.push_back(std::move(extra));
    return r;
  };
  // Refused replies expect failures to stay at 3 and next_retry at 0, because apply_receipts
  // leaves recording the failure to its caller. Partly settled replies do back off by themselves:
  // the fourth failure waits 1000 << 4 = 16000 ms.
  const std::vector<Case> cases = {
      {"all accepted", receipts(10, "accepted", false), false, 10, 0, 0, 0},
      {"accepted, duplicate and rejected settle",
       receipts(4, "accepted", false) + receipts(3, "duplicate", false, 4) +
           receipts(3, "rejected", false, 7),
       false, 10, 3, 0, 0},
      {"one left for a retry", receipts(9, "accepted", false) + receipts(1, "rejected", true, 9),
       false, 9, 0, 4, now + 16000},
      {"empty reply", {}, false, 0, 0, 4, now + 16000},
      {"51 receipts", receipts(10, "accepted", false) + receipts(41, "rejected", true, 100), true,
       0, 0, 3, 0},
      {"an event not sent", with(receipts(9, "accepted", false), {"e77", "accepted", false}), true,
       0, 0, 3, 0},
      {"two receipts for one event",
       with(receipts(10, "accepted", false), {"e3", "rejected", true}), true, 0, 0, 3, 0},
      {"accepted but retryable", receipts(10, "accepted", true), true, 0, 0, 3, 0},
      {"an unknown status", receipts(9, "accepted", false) + receipts(1, "Accepted", false, 9),
       true, 0, 0, 3, 0},
  };
  for (const auto& c : cases) {
    const auto batch = queue_ten();
    store_->identity().failures = 3;
    store_->identity().next_retry = 0;
    // The rejected count adds up over all cases, unlike the two fields reset above, so each case
    // compares the difference.
    const std::uint64_t rejected_before = store_->identity().diagnostics.rejected;
    const ReceiptOutcome out =
        apply_receipts(*store_, batch, store_->identity().generation, c.reply, now);
    EXPECT_EQ(out.refused, c.refused) << c.name;
    EXPECT_EQ(out.deleted, c.deleted) << c.name;
    // For a refused reply this also shows that none of its valid receipts was acted on.
    EXPECT_EQ(queued(), 10 - c.deleted) << c.name;
    EXPECT_EQ(store_->identity().diagnostics.rejected - rejected_before, c.rejected) << c.name;
    EXPECT_EQ(store_->identity().failures, c.failures) << c.name;
    EXPECT_EQ(store_->identity().next_retry, c.next_retry) << c.name;
  }
}

TEST_F(ReceiptsTest, PartialSettlingBacksOffAndTheBackOffSurvivesARestart) {
  const auto batch = queue_ten();
  const auto reply = receipts(9, "accepted", false) + receipts(1, "rejected", true, 9);
  const ReceiptOutcome out =
      apply_receipts(*store_, batch, store_->identity().generation, reply, kNow);
  EXPECT_EQ(out.deleted, 9u);
  EXPECT_EQ(store_->identity().failures, 1u);
  // From no failures, one unsettled event gives 1000 << 1 = 2000 ms. The value is exact because
  // apply_receipts adds no random variation.
  EXPECT_EQ(store_->identity().next_retry, kNow + 2000);

  reopen();
  EXPECT_EQ(store_->identity().failures, 1u);
  EXPECT_EQ(store_->identity().next_retry, kNow + 2000);
  EXPECT_EQ(queued(), 1u);
}

TEST_F(ReceiptsTest, ReceiptsOfAnotherIdentityGenerationChangeNothing) {
  const auto batch = queue_ten();
  const ReceiptOutcome out =
      apply_receipts(*store_, batch, common::new_uuid_v4(), receipts(10, "accepted", false), kNow);
  // Ignored is not the same as refused: a refusal would make the caller record a failure against
  // an identity that never sent this batch.
  EXPECT_FALSE(out.refused);
  EXPECT_EQ(queued(), 10u);
  EXPECT_EQ(store_->identity().failures, 0u);
}

TEST_F(ReceiptsTest, FailureBackOffTable) {
  struct Case {
    std::uint32_t before;
    std::uint64_t retry_after;
    double u;
    std::uint32_t after;
    std::int64_t delay;
  };
  // The rows cover each bound in turn. A first failure varies from 1600 to 2399 ms, the fraction
  // being cut off. A requested wait of 120000 ms replaces the shorter 2000 but yields to 204800,
  // and 900000 is cut to 300000. In the last row the computed 8000 already exceeds the requested
  // 7000.
  const std::vector<Case> cases = {
      {0, 0, 0.0, 1, 1600},        {0, 0, 0.5, 1, 2000},        {0, 0, 0.999999, 1, 2399},
      {0, 120000, 0.5, 1, 120000}, {8, 120000, 0.0, 8, 204800}, {8, 120000, 0.999999, 8, 300000},
      {7, 0, 0.5, 8, 256000},      {8, 900000, 0.5, 8, 300000}, {2, 7000, 0.5, 3, 8000},
  };
  for (const auto& c : cases) {
    // The count is set anew for each row, and next_retry is overwritten rather than extended, so
    // the rows do not affect each other.
    store_->identity().failures = c.before;
    record_failure(*store_, store_->identity().generation, kNow, c.retry_after, c.u);
    EXPECT_EQ(store_->identity().failures, c.after) << c.before << " " << c.retry_after;
    EXPECT_EQ(store_->identity().next_retry - kNow, c.delay) << c.before << " " << c.retry_after;
  }
  // Saved as it happens, and another generation is left alone.
  reopen();
  // The last row went from two failures to three, and that is what the reopened store must hold.
  EXPECT_EQ(store_->identity().failures, 3u);
  record_failure(*store_, common::new_uuid_v4(), kNow, 0, 0.5);
  EXPECT_EQ(store_->identity().failures, 3u);
}

#ifndef _WIN32

using nlohmann::json;

// The queue thread turn by turn with the fake collector; each upload runs its exchange at once on
// the test's thread, so its result waits when the turn ends.
class UploadCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AnalyticsConfig config = allowed_config(dir_.path());
    config.collector_url = fake_.origin();
    auto q = testing::driven_queue(config, clock_, [this](UploadJob job) {
      // Notes for each upload whether it was told to fetch the policy, which the policy test
      // compares as a sequence.
      fetches_.push_back(job.fetch_policy);
      // Runs after upload_step has made its checks and before the exchange begins, which lets a
      // test change the shared state in between.
      if (before_upload_) before_upload_();
      run_upload(std::move(job));
      // Reports a started upload although the exchange is already over; the worker treats it as in
      // flight until a turn applies the result.
      return true;
    });
    client_ = std::move(q.client);
    worker_ = std::move(q.worker);
  }
  void turn() { ASSERT_TRUE(worker_->turn()); }
  // Takes a turn after each capture, so requests are handled one by one and do not pile up in the
  // channel.
  void capture_n(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(capture(*client_, ControlActivated{0, 0}).status, CaptureStatus::kCaptured);
      turn();
    }
  }
  // A flush run to its answer: the upload step, then the turn that applies the result.
  FlushReport flush_now() {
    auto [sender, receiver] = ReplySlot<FlushReport>::make();
    AnalyticsRequest r = request::Flush{std::move(sender)};
    EXPECT_EQ(client_->sender().try_send(r), SendResult::kPlaced);
    turn();
    // If the first turn started an upload, the reply comes with its result in the second. If
    // nothing was due, the answer is already there and no extra turn is taken.
    if (!receiver.ready()) turn();
    auto report = receiver.wait_for(std::chrono::seconds(1));
    EXPECT_TRUE(report);
    // No test expects 99, so a missing answer cannot pass for a real report.
    return report.value_or(FlushReport{99, 99});
  }
  std::uint64_t queued() { return worker_->store()->queue_snapshot()->queued; }
  std::size_t posts() {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }
  testing::FakeCollector fake_;
  platform::testing::TempFolder dir_;
  std::shared_ptr<common::ManualClock> clock_ = testing::manual_clock_at(kNow);
  std::unique_ptr<AnalyticsClient> client_;
  std::unique_ptr<QueueWorker> worker_;
  std::vector<bool> fetches_;
  std::function<void()> before_upload_;
};

TEST_F(UploadCycleTest, FlushUploadsAndReportsWhatTheCollectorSettled) {
  capture_n(5);  // a session start and five controls
  fake_.script("/v1/events/batch",
               json::array({{{"status", 200}, {"accept_all", false}, {"body", "{}"}}}));
  // An unusable acknowledgement: a failure, backed off.
  EXPECT_EQ(flush_now(), (FlushReport{0, 6}));
  EXPECT_EQ(worker_->store()->identity().failures, 1u);
  EXPECT_EQ(worker_->store()->identity().next_retry, kNow + 2000);

  // Lands exactly on next_retry, which is enough because an upload is due from that millisecond
  // on. The fixture's jitter of 0.5 makes the factor 0.8 + 0.4 * 0.5 = 1, hence the even 2000.
  clock_->advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(flush_now(), (FlushReport{6, 0}));
  EXPECT_EQ(worker_->store()->identity().failures, 0u);
  EXPECT_EQ(worker_->store()->identity().next_retry, 0);
}

TEST_F(UploadCycleTest, RejectedEventsLeaveTheQueueButDoNotCountAsUploaded) {
  capture_n(1);
  std::vector<std::string> ids;
  // The ids are made during capture, so they are read back from the store before a reply naming
  // them can be scripted.
  auto st = worker_->store()->database().prepare("SELECT id FROM events ORDER BY id");
  while (st->step().value()) ids.push_back(st->column_text(0));
  ASSERT_EQ(ids.size(), 2u);
  const json reply = {{"receipts",
                       {{{"event_id", ids[0]}, {"status", "accepted"}, {"retryable", false}},
                        {{"event_id", ids[1]}, {"status", "rejected"}, {"retryable", false}}}}};
  fake_.script("/v1/events/batch", json::array({{{"status", 200}, {"body", reply.dump()}}}));
  // Both events leave the queue, but 2 deleted - 1 rejected = 1 uploaded.
  EXPECT_EQ(flush_now(), (FlushReport{1, 0}));
  EXPECT_EQ(worker_->store()->identity().diagnostics.rejected, 1u);
}

TEST_F(UploadCycleTest, PolicyIsFetchedFirstThenAtMostEveryMinuteAfterAnEnabledVerdict) {
  capture_n(1);
  flush_now();  // fetch, Enabled
  capture_n(1);
  // One millisecond short of kPolicyRefreshMs; the single millisecond added further down completes
  // the 60000 and brings the next fetch.
  clock_->advance(std::chrono::milliseconds(59999));
  flush_now();  // no fetch
  capture_n(1);
  clock_->advance(std::chrono::milliseconds(1));
  fake_.script("/v1/config", json::array({{{"status", 500}}}));
  flush_now();  // fetch, NotFetched
  capture_n(1);
  flush_now();  // fetch again
  EXPECT_EQ(fetches_, (std::vector<bool>{true, false, true, true}));
  // All four uploads posted their events, including the one whose policy fetch failed: only a
  // disabled verdict stops the sending.
  EXPECT_EQ(posts(), 4u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(UploadCycleTest, DisabledVerdictPurgesAndNoUploadRunsAgain) {
  const common::Uuid op = common::new_uuid_v4();
  // Leaves a row in the operations table, so the test can show that the purge clears more than the
  // events.
  ASSERT_EQ(capture(*client_, OperationStarted{triggers::user, actions::connect, op}).status,
            CaptureStatus::kCaptured);
  turn();
  capture_n(3);
  fake_.script("/v1/config", json::array({{{"status", 403}}}));
  EXPECT_EQ(flush_now().uploaded, 0u);
  turn();  // the next turn purges
  EXPECT_EQ(queued(), 0u);
  auto ops = worker_->store()->database().prepare("SELECT count(*) FROM operations");
  ASSERT_TRUE(ops->step().value());
  EXPECT_EQ(ops->column_integer(0), 0);
  EXPECT_FALSE(worker_->store()->identity().enabled);
  {
    std::lock_guard lock(client_->shared().mutex);
    EXPECT_FALSE(client_->shared().enabled);
  }
  EXPECT_EQ(capture(*client_, ScreenViewed{0}).status, CaptureStatus::kNotCaptured);
  // Long enough to outlast both the policy interval and the longest back-off, so it is the
  // disabled state and not the clock that holds uploads back.
  clock_->advance(std::chrono::minutes(10));
  EXPECT_EQ(flush_now(), (FlushReport{0, 0}));
  EXPECT_EQ(posts(), 0u);
  // Just the first upload was ever started; the later flush was answered without one.
  EXPECT_EQ(fetches_.size(), 1u);
}

TEST_F(UploadCycleTest, FocusLostDuringTheUploadIsAFailureWithBackOff) {
  capture_n(2);
  // upload_step has already seen the client as active, so the change is met by the exchange
  // itself. It posts nothing and brings no receipts, which apply_result records as an ordinary
  // failure.
  before_upload_ = [this] {
    std::lock_guard lock(client_->shared().mutex);
    client_->shared().active = false;
  };
  EXPECT_EQ(flush_now(), (FlushReport{0, 3}));
  EXPECT_EQ(worker_->store()->identity().failures, 1u);
  EXPECT_EQ(worker_->store()->identity().next_retry, kNow + 2000);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(UploadCycleTest, ResultOfAnEarlierGenerationIsIgnored) {
  capture_n(2);
  before_upload_ = [this] { refresh_enabled(*client_); };
  const FlushReport report = flush_now();
  EXPECT_EQ(report.uploaded, 0u);
  EXPECT_EQ(posts(), 0u);  // the exchange saw the new generation and sent nothing
  // The result carries the old generation, so apply_result leaves the store alone and no back-off
  // begins, unlike after a lost focus. The flush is still answered.
  EXPECT_EQ(worker_->store()->identity().failures, 0u);
}

// The collector stays down for minutes while the app captures every two seconds: the queue never
// passes its caps, attempts are spaced out by the back-off, and once the collector answers again
// the uploads resume with no help and empty the queue.
TEST_F(UploadCycleTest, CollectorDownForAWhileThenUploadsResumeByThemselves) {
  QueueStore& store = *worker_->store();
  ASSERT_TRUE(store.database().exec("PRAGMA cache_size=-32000"));
  // One transaction for all the inserts spares a commit for each of the 4480 rows.
  ASSERT_TRUE(store.with_transaction([&]() -> common::Status {
    // Starts 20 events below the 4500 checked later, so the 150 captures made while the collector
    // is down must run into the cap.
    for (int i = 0; i < 4480; ++i) {
      auto e = sample_event(event_names::control_activated,
                            std::string("pre-").append(std::to_string(i)));
      e.subject_id = common::format_uuid(store.identity().subject);
      if (auto st = store.insert_event(e, kNow - 100000 + i); !st) return st;
    }
    return {};
  }));
  fake_.set_default("/v1/config", {{"close", true}});
  fake_.set_default("/v1/events/batch", {{"close", true}});

  std::uint64_t most = 0;
  for (int second = 0; second < 300; second += 2) {
    clock_->advance(std::chrono::seconds(2));
    capture_n(1);
    // Sampled after every capture, since a look at the end alone would miss a queue that had
    // passed the cap and shrunk again.
    most = std::max(most, queued());
  }
  EXPECT_LE(most, 4500u);
  EXPECT_GT(store.identity().diagnostics.overflow, 0u);
  const std::size_t attempts_while_down = fake_.requests().size();
  // Spaced by 2, 4, 8, ... s (each try a policy fetch and a post): a handful, not one a turn.
  EXPECT_GE(attempts_while_down, 4u);
  // The waits before an eighth try add up to 2 + 4 + ... + 128 = 254 s, so 300 s hold about eight
  // tries, or sixteen requests.
  EXPECT_LE(attempts_while_down, 24u);
  EXPECT_GE(store.identity().failures, 5u);

  fake_.reset();  // the collector answers again; the app goes on capturing
  int seconds = 0;
  // The 900 seconds only keep a stalled queue from looping forever; the assertions after the loop
  // set the real limit.
  for (; seconds < 900 && queued() >= kUploadAtQueued; seconds += 2) {
    clock_->advance(std::chrono::seconds(2));
    capture_n(1);
    turn();  // applies the result of the upload that capture started
  }
  // Back-off first (at most about 300 s), then a batch of 50 after every capture.
  EXPECT_LT(queued(), kUploadAtQueued);
  // Each pass of two seconds sends 50 events and captures one, a net 49. With 4500 / 49 = 91
  // passes, the limit is 300 + 182 + 15 = 497 seconds.
  EXPECT_LE(seconds, 300 + 2 * (4500 / 49) + 15);
  EXPECT_EQ(store.identity().failures, 0u);
  // Nearly 4500 events at 50 a post take about ninety posts, so this shows that the queue was
  // emptied by uploads and not by dropping events.
  EXPECT_GT(posts(), 80u);
}

// The whole client on its own threads: the queue thread starts a real upload thread, whose
// result the flush reports.
TEST(UploadThread, ClientUploadsThroughItsOwnThreads) {
  testing::FakeCollector fake;
  platform::testing::TempFolder dir;
  AnalyticsConfig config = allowed_config(dir.path());
  config.collector_url = fake.origin();
  auto client = start_client(config);
  // An inactive client starts no upload, so the three views gather in the queue first.
  set_active(*client, false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(capture(*client, ScreenViewed{0}).status, CaptureStatus::kCaptured);
  }
  set_active(*client, true);  // observes the release and wakes the upload
  // Starts with a non-zero queued count so that the loop runs at least once.
  FlushReport report{0, 1};
  // A flush that meets an upload already in flight returns at once with events still queued, so
  // one call is not enough; the loop asks again after a short pause.
  for (int i = 0; i < 100 && report.queued != 0; ++i) {
    auto answer = flush(*client, std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    report = *answer;
    if (report.queued != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(report.queued, 0u);
  std::size_t events_posted = 0;
  for (const auto& r : fake.requests()) {
    // Counts events over all posts, since how they are split into batches depends on thread
    // timing. The exact total also shows that none was sent twice.
    if (r.method == "POST") events_posted += nlohmann::json::parse(r.body).at("events").size();
  }
  EXPECT_EQ(events_posted, 5u);  // session start, three screen views, release observed
  auto diagnostics = diagnostics_snapshot(*client, std::chrono::seconds(30));
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->queued, 0u);
}

#endif

}  // namespace
}  // namespace ovrim::analytics
