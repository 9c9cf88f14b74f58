/*
 * Runs the queue worker turn by turn and checks which captures become stored events and when an
 * upload starts. A test puts requests on the client's channel, runs turns, then reads the store
 * directly or looks at the recorded jobs. The clock stands still until a test moves it, so the
 * cut-off and the upload interval can be checked to the millisecond.
 */
#include "analytics/queue_worker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "analytics/client.hpp"
#include "analytics/operations.hpp"
#include "analytics/test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::analytics {
namespace {

using testing::allowed_config;
using testing::kNow;

// A queue thread driven turn by turn on the test's own thread, with a clock the test moves and
// uploads that either only record their job or run the exchange right away.
class QueueWorkerTest : public ::testing::Test {
 protected:
  void start(AnalyticsConfig config) {
    // True tells the worker that an upload thread has started. As no result is ever sent back, a
    // test can rely only on the first job.
    auto q = testing::driven_queue(config, clock_, [this](UploadJob job) {
      jobs_.push_back({job.batch.size(), job.fetch_policy});
      return true;  // the result never comes: the upload stays in flight
    });
    client_ = std::move(q.client);
    worker_ = std::move(q.worker);
  }
  void SetUp() override { start(allowed_config(dir_.path())); }

  void turns(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(worker_->turn());
  }
  void capture_and_turn(CaptureRequest r) {
    ASSERT_EQ(capture(*client_, std::move(r)).status, CaptureStatus::kCaptured);
    ASSERT_TRUE(worker_->turn());
  }
  std::uint64_t queued() { return worker_->store()->queue_snapshot()->queued; }
  void advance(std::chrono::milliseconds d) { clock_->advance(d); }
  ClientShared& shared() { return client_->shared(); }
  // Works only while every row holds a readable payload, since the parse result is dereferenced at
  // once. Rows with equal capture times come in no set order.
  std::vector<CapturedEvent> events() {
    std::vector<CapturedEvent> out;
    auto st = worker_->store()->database().prepare("SELECT payload FROM events ORDER BY captured");
    while (st->step().value()) out.push_back(*read_captured_event(st->column_text(0)));
    return out;
  }

  struct JobSeen {
    std::size_t batch;
    bool fetch_policy;
  };
  // Declared first, so destroyed last: the worker and its open store go before the folder that
  // holds them.
  platform::testing::TempFolder dir_;
  std::shared_ptr<common::ManualClock> clock_ = testing::manual_clock_at(kNow);
  std::unique_ptr<AnalyticsClient> client_;
  std::unique_ptr<QueueWorker> worker_;
  std::vector<JobSeen> jobs_;
};

TEST_F(QueueWorkerTest, GenerationRisePurgesBeforeTheNextRequestAndDropsOlderStamps) {
  capture_and_turn(ScreenViewed{0});
  const common::Uuid old_subject = worker_->store()->identity().subject;
  ASSERT_EQ(queued(), 2u);  // session start and screen view

  // Still waiting in the channel when the generation rises, so its stamp is already out of date
  // when a turn handles it.
  ASSERT_EQ(capture(*client_, ScreenViewed{1}).status, CaptureStatus::kCaptured);  // old stamp
  refresh_enabled(*client_);
  ASSERT_EQ(capture(*client_, ScreenViewed{2}).status, CaptureStatus::kCaptured);  // new stamp
  turns(4);

  const auto e = events();
  ASSERT_EQ(e.size(), 2u);
  for (const auto& event : e) {
    EXPECT_NE(event.subject_id, common::format_uuid(old_subject));
    EXPECT_EQ(event.subject_id, common::format_uuid(worker_->store()->identity().subject));
  }
  // Both carry the same time: the screen view is the one that is not the session start.
  const auto& view = e[0].get(Field::event_name) == event_names::screen_viewed ? e[0] : e[1];
  // Screen 2 came with the new stamp; screen 0 was purged with the old identity and screen 1 was
  // dropped for its old stamp.
  EXPECT_EQ(view.get(Field::screen_id), 2);
  EXPECT_TRUE(worker_->store()->identity().enabled);
}

TEST_F(QueueWorkerTest, TwentyQueuedStartAnUploadAtOnceNineteenWaitForTheInterval) {
  // The first capture also stores a session start, so 18 captures give 19 events, one short of
  // kUploadAtQueued. The next makes 20 without the clock moving.
  for (int i = 0; i < 18; ++i) capture_and_turn(ScreenViewed{0});
  ASSERT_EQ(queued(), 19u);
  EXPECT_TRUE(jobs_.empty());
  capture_and_turn(ScreenViewed{0});
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].batch, 20u);
  EXPECT_TRUE(jobs_[0].fetch_policy);
  EXPECT_TRUE(worker_->upload_in_flight());
}

TEST_F(QueueWorkerTest, NineteenQueuedUploadAfterFifteenSeconds) {
  for (int i = 0; i < 18; ++i) capture_and_turn(ScreenViewed{0});
  // One millisecond short of kUploadInterval; the next step makes exactly 15000 ms, which already
  // counts as due.
  advance(std::chrono::milliseconds(14999));
  turns(1);
  EXPECT_TRUE(jobs_.empty());
  advance(std::chrono::milliseconds(1));
  turns(1);
  EXPECT_EQ(jobs_.size(), 1u);
}

TEST_F(QueueWorkerTest, WakeWithoutFocusDoesNotResetTheFifteenSecondClock) {
  capture_and_turn(ScreenViewed{0});
  set_active(*client_, false);
  // 14 seconds pass without focus, then one more with it. An upload at 15 shows that the wake in
  // between did not restart the interval; otherwise only 1 second would have passed.
  advance(std::chrono::seconds(14));
  AnalyticsRequest wake = request::Wake{};
  ASSERT_EQ(client_->sender().try_send(wake), SendResult::kPlaced);
  turns(1);
  EXPECT_TRUE(jobs_.empty());
  {
    std::lock_guard lock(shared().mutex);
    shared().active = true;
  }
  advance(std::chrono::seconds(1));
  turns(1);
  EXPECT_EQ(jobs_.size(), 1u);
}

TEST_F(QueueWorkerTest, CommandAcceptedAsAStageIsRejectedOtherStagesAdvance) {
  const common::Uuid op = common::new_uuid_v4();
  capture_and_turn(OperationStarted{triggers::user, actions::connect, op});
  // Acceptance has its own request, OperationAccepted. Sent as a stage it only raises the rejected
  // counter, and the queue stays at two: session start and started operation.
  capture_and_turn(OperationStage{stages::command_accepted, op});
  EXPECT_EQ(worker_->store()->identity().diagnostics.rejected, 1u);
  EXPECT_EQ(queued(), 2u);
  capture_and_turn(OperationStage{stages::engine_ready, op});
  EXPECT_EQ(queued(), 3u);
  bool advanced = false;
  for (const auto& e : events()) {
    advanced = advanced || (e.get(Field::event_name) == event_names::action_completed &&
                            e.get(Field::stage) == stages::engine_ready);
  }
  EXPECT_TRUE(advanced);
  // The identity with its counters is saved by the capture's transaction.
  auto stored = worker_->store()->load_identity();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(read_identity(**stored)->diagnostics.rejected, 1u);
}

TEST_F(QueueWorkerTest, CaptureAtTheCutOffIsDiscardedAndTheCutOffPurges) {
  // Built by hand because capture would stamp the clock's time, while this test needs times of its
  // own choice.
  auto send = [&](std::int64_t at) {
    AnalyticsRequest r = request::Capture{
        ScreenViewed{0}, {common::format_uuid(common::new_uuid_v4()), at, 0, true}};
    ASSERT_EQ(client_->sender().try_send(r), SendResult::kPlaced);
    turns(1);
  };
  // The cut-off is exclusive: a capture stamped exactly at it stores nothing, one stamped 1 ms
  // earlier stores a session start and the screen view.
  send(testing::kCutOff);
  EXPECT_EQ(queued(), 0u);
  send(testing::kCutOff - 1);
  EXPECT_EQ(queued(), 2u);

  clock_->set_system(common::Clock::SystemTime{std::chrono::milliseconds{testing::kCutOff}});
  turns(2);
  // Held to the end of the test, so no turn may be added below: the worker takes the same mutex.
  std::lock_guard lock(shared().mutex);
  EXPECT_FALSE(shared().enabled);
  EXPECT_EQ(shared().generation, 1u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(worker_->store()->identity().enabled);
}

TEST_F(QueueWorkerTest, WithoutAStoreRequestsAreStillAnswered) {
  const auto blocked = dir_.path() / "not-a-folder";
  // A plain file where the data folder should be makes opening the store fail.
  std::ofstream(blocked) << "x";
  AnalyticsConfig config = allowed_config(blocked);
  start(config);
  EXPECT_EQ(worker_->store(), nullptr);
  {
    std::lock_guard lock(shared().mutex);
    EXPECT_FALSE(shared().enabled);
    shared().dropped = 3;
  }
  auto [sender, receiver] = ReplySlot<AnalyticsDiagnostics>::make();
  AnalyticsRequest r = request::DiagnosticsSnapshot{std::move(sender)};
  ASSERT_EQ(client_->sender().try_send(r), SendResult::kPlaced);
  turns(1);
  auto answer = receiver.wait_for(std::chrono::seconds(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (AnalyticsDiagnostics{0, 0, 3, 0, 0, 0}));
}

TEST_F(QueueWorkerTest, BatchTakesThirtyPayloadsOfTheLargestSize) {
  QueueStore& store = *worker_->store();
  ASSERT_TRUE(store.with_transaction([&]() -> common::Status {
    // Inserted past the worker, so no session start joins them and there are exactly 31 rows; kNow
    // + i gives each its own capture time.
    for (int i = 0; i < 31; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "big-%02d", i);
      auto e = testing::sample_event(event_names::screen_viewed, id, kMaxPayloadBytes);
      if (auto st = store.insert_event(e, kNow + i); !st) return st;
    }
    return {};
  }));
  AnalyticsRequest wake = request::Wake{};
  ASSERT_EQ(client_->sender().try_send(wake), SendResult::kPlaced);
  turns(1);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].batch, 30u);
}

TEST_F(QueueWorkerTest, UnreadablePayloadAmongTheOldestBlocksUploads) {
  capture_and_turn(ScreenViewed{0});
  // The payload is valid JSON but no event. Readable events are queued as well, yet even a wake
  // starts no upload.
  ASSERT_TRUE(
      worker_->store()->database().exec("INSERT INTO events(id,captured,priority,payload,bytes) "
                                        "VALUES('bad',1764999999999,0,'{}',2)"));
  AnalyticsRequest wake = request::Wake{};
  ASSERT_EQ(client_->sender().try_send(wake), SendResult::kPlaced);
  turns(1);
  EXPECT_TRUE(jobs_.empty());
}

}  // namespace
}  // namespace ovrim::analytics
