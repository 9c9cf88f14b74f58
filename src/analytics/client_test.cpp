/*
 * Exercises the analytics client from both ends of its request channel. The fixture tests keep the
 * receiving end themselves, so whatever capture, set_active or sync_queue places can be inspected,
 * left to fill the channel or answered by hand. The plain TEST cases go through start_client
 * instead and look at the outcome from outside. Flags, generation and drop count live in
 * ClientShared, and the tests touch them under its mutex.
 */
#include "analytics/client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "analytics/test_support.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::analytics {
namespace {

using testing::allowed_config;
using testing::kNow;

// A client whose request channel the test reads itself: no queue thread runs.
class ClientWithoutThread : public ::testing::Test {
 protected:
  ClientWithoutThread() {
    // The client gets the sender and the fixture keeps the receiver, so requests pile up until
    // drain() or try_receive takes them.
    auto [sender, receiver] = RequestChannel::make(kRequestChannelCapacity);
    receiver_ = std::move(receiver);
    auto shared = std::make_shared<ClientShared>();
    // capture() answers kNotCaptured while this flag is false, so it is raised before the client
    // is built.
    shared->enabled = true;
    client_ = std::make_unique<AnalyticsClient>(std::move(sender), allowed_config(dir_.path()),
                                                shared, clock_);
  }
  // Takes requests in the order they were placed until none is waiting, without blocking. This
  // also makes room in the channel, which a sender that is retrying will notice.
  std::vector<AnalyticsRequest> drain() {
    std::vector<AnalyticsRequest> out;
    while (auto r = receiver_.try_receive()) out.push_back(std::move(*r));
    return out;
  }
  std::uint64_t dropped() {
    // Takes the mutex itself, so a caller must have closed its own lock scope first.
    std::lock_guard lock(client_->shared().mutex);
    return client_->shared().dropped;
  }

  // Members are destroyed in reverse order: client_ goes first, while the receiver, the clock and
  // the folder named in its configuration still exist.
  platform::testing::TempFolder dir_;
  std::shared_ptr<common::ManualClock> clock_ = testing::manual_clock_at(kNow);
  RequestChannel::Receiver receiver_;
  std::unique_ptr<AnalyticsClient> client_;
};

TEST_F(ClientWithoutThread, CaptureStampsTheRequestAndAFullChannelDropsAndCounts) {
  {
    std::lock_guard lock(client_->shared().mutex);
    // Neither value is the one a fresh client starts with, so the stamp checks below can tell a
    // copied field from a default. The false flag also makes the later set_active(true) a real
    // gain of focus.
    client_->shared().generation = 7;
    client_->shared().active = false;
  }
  const CaptureResult first = capture(*client_, ScreenViewed{0});
  ASSERT_EQ(first.status, CaptureStatus::kCaptured);
  const auto id = common::parse_uuid(first.event_id);
  ASSERT_TRUE(id);
  // The high half of byte 6 is the UUID version, 4 for a random one; the top two bits of byte 8
  // are the variant, binary 10, hence 2.
  EXPECT_EQ(id->bytes[6] >> 4, 4);
  EXPECT_EQ(id->bytes[8] >> 6, 2);
  // The first capture holds one slot, so 199 more bring the channel to its 200.
  for (int i = 1; i < 200; ++i) {
    ASSERT_EQ(capture(*client_, ScreenViewed{0}).status, CaptureStatus::kCaptured);
  }
  EXPECT_EQ(capture(*client_, ScreenViewed{1}).status, CaptureStatus::kNotCaptured);
  EXPECT_EQ(dropped(), 1u);
  // Focus returns now: its release observation is dropped and counted, its Wake is lost uncounted.
  set_active(*client_, true);
  EXPECT_EQ(dropped(), 2u);

  auto requests = drain();
  // Exactly 200 means that neither the refused screen view nor the two focus requests got in.
  ASSERT_EQ(requests.size(), 200u);
  const auto& placed = std::get<request::Capture>(requests[0]);
  EXPECT_EQ(placed.stamp.event_id, first.event_id);
  EXPECT_EQ(placed.stamp.captured_at, kNow);
  EXPECT_EQ(placed.stamp.generation, 7u);
  EXPECT_FALSE(placed.stamp.active);
  EXPECT_TRUE(std::holds_alternative<ScreenViewed>(placed.request));
}

TEST_F(ClientWithoutThread, NothingIsCapturedWhileDisabledOrFromTheCutOffOn) {
  {
    std::lock_guard lock(client_->shared().mutex);
    client_->shared().enabled = false;
  }
  EXPECT_EQ(capture(*client_, ScreenViewed{0}).status, CaptureStatus::kNotCaptured);
  {
    std::lock_guard lock(client_->shared().mutex);
    client_->shared().enabled = true;
  }
  // The cut-off is exclusive: one millisecond before it a capture still succeeds, at the very
  // millisecond it does not.
  clock_->set_system(common::Clock::SystemTime{std::chrono::milliseconds{testing::kCutOff - 1}});
  EXPECT_EQ(capture(*client_, ScreenViewed{0}).status, CaptureStatus::kCaptured);
  clock_->set_system(common::Clock::SystemTime{std::chrono::milliseconds{testing::kCutOff}});
  EXPECT_EQ(capture(*client_, ScreenViewed{0}).status, CaptureStatus::kNotCaptured);
  // Refusals by flag or by date are not counted as drops, unlike those by a full channel. The
  // single request left is the one from kCutOff - 1.
  EXPECT_EQ(dropped(), 0u);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ClientWithoutThread, UpdateTargetsMustBeTokenTexts) {
  const common::Uuid op = common::new_uuid_v4();
  // Forty characters are accepted and forty-one are not. The other two bad releases fail on an
  // empty build and on a space inside the version.
  const std::string forty(40, '7');
  EXPECT_EQ(capture(*client_, UpdateStarted{{forty, "1+b.2_x-Y", channels::beta}, op}).status,
            CaptureStatus::kCaptured);
  for (const Release& bad :
       {Release{forty + "1", "1", channels::stable}, Release{"1.0", "", channels::stable},
        Release{"1.0 beta", "1", channels::stable}}) {
    EXPECT_EQ(capture(*client_, UpdateStarted{bad, op}).status, CaptureStatus::kInvalid)
        << bad.version << "/" << bad.build;
  }
  // Invalid targets are turned down before the channel, so only the good release is in it.
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ClientWithoutThread, FocusGainedSendsOneObservationAndOneWake) {
  set_active(*client_, true);  // already active: nothing
  set_active(*client_, false);
  EXPECT_TRUE(drain().empty());
  set_active(*client_, true);
  set_active(*client_, true);
  // The second set_active(true) finds the client already active and adds nothing, which leaves one
  // pair, the observation ahead of the Wake.
  const auto requests = drain();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<request::Capture>(requests[0]));
  EXPECT_TRUE(
      std::holds_alternative<ObserveRelease>(std::get<request::Capture>(requests[0]).request));
  EXPECT_TRUE(std::holds_alternative<request::Wake>(requests[1]));
}

TEST_F(ClientWithoutThread, RefreshNeverTurnsCaptureBackOn) {
  refresh_enabled(*client_);
  {
    std::lock_guard lock(client_->shared().mutex);
    EXPECT_TRUE(client_->shared().enabled);
    EXPECT_EQ(client_->shared().generation, 1u);
    // Puts the client in the state of one that was switched off while running. Its configuration
    // still allows capture, yet the second refresh must only raise the generation, from 1 to 2.
    client_->shared().enabled = false;
  }
  refresh_enabled(*client_);
  std::lock_guard lock(client_->shared().mutex);
  EXPECT_FALSE(client_->shared().enabled);
  EXPECT_EQ(client_->shared().generation, 2u);
}

// Runs sync_queue to its end on an io_context of its own, in the calling thread. run_for returns
// once no work is left or after 60 seconds; `done` is set only after sync_queue has returned, so
// false means it did not finish.
bool run_sync(AnalyticsClient* client) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sync_queue(client);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  return done;
}

TEST_F(ClientWithoutThread, SyncReturnsAtOnceWithoutClientOrQueueThread) {
  EXPECT_TRUE(run_sync(nullptr));
  // With the receiving end closed nobody could answer a barrier, so waiting for one would never
  // end.
  receiver_.close();
  EXPECT_TRUE(run_sync(client_.get()));
}

TEST_F(ClientWithoutThread, SyncWaitsForRoomThenForTheAnswer) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(capture(*client_, ScreenViewed{0}).status, CaptureStatus::kCaptured);
  }
  std::atomic<bool> done = false;
  // run_sync blocks, so it gets a thread of its own while the test plays the queue thread.
  std::thread host([&] { done = run_sync(client_.get()); });
  // The channel is full: the barrier keeps retrying until a request leaves it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(receiver_.try_receive());
  std::optional<AnalyticsRequest> barrier;
  // At least two seconds, in steps of 10 ms, for the retry to find the free slot. Each drain also
  // throws away the captures still waiting.
  for (int i = 0; i < 200 && !barrier; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& r : drain()) {
      if (std::holds_alternative<request::Barrier>(r)) barrier = std::move(r);
    }
  }
  ASSERT_TRUE(barrier);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);  // placed, but not answered yet
  std::get<request::Barrier>(*barrier).reply.answer(Empty{});
  host.join();
  EXPECT_TRUE(done);
}

TEST(AnalyticsClient, BarrierIsAnsweredAfterEveryEarlierCapture) {
  platform::testing::TempFolder dir;
  QueueOptions options;
  options.clock = testing::manual_clock_at(kNow);
  auto client = start_client(allowed_config(dir.path()), options);
  set_active(*client, false);  // uploads wait for focus, as at the host's start
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(capture(*client, ScreenViewed{static_cast<Member>(i % 10)}).status,
              CaptureStatus::kCaptured);
  }
  // The barrier travels behind the 150 captures in the same channel, so once it is answered they
  // have been handled and the count below is settled.
  ASSERT_TRUE(run_sync(client.get()));
  auto diagnostics = diagnostics_snapshot(*client, std::chrono::seconds(30));
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->queued, 151u);  // the session start and 150 screen views
  // A flush while no window has focus is answered at once with the count.
  auto report = flush(*client, std::chrono::seconds(30));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (FlushReport{0, 151}));

  // Dropping the client ends the queue thread: its channel closes.
  RequestChannel::Sender probe = client->sender();
  drop_client(std::move(client));
  AnalyticsRequest wake = request::Wake{};
  SendResult sent = SendResult::kPlaced;
  // Gives the thread about 30 seconds to end, 600 tries 50 ms apart; any result but kClosed means
  // trying again.
  for (int i = 0; i < 600 && sent != SendResult::kClosed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = probe.try_send(wake);
  }
  EXPECT_EQ(sent, SendResult::kClosed);
}

TEST(AnalyticsClient, StartWithAnInvalidConfigurationCapturesNothing) {
  platform::testing::TempFolder dir;
  AnalyticsConfig config = allowed_config(dir.path());
  // Plain http to a host that merely begins with "localhost" and is a different name.
  config.collector_url = "http://localhost.example:8080/";
  auto client = start_client(config);
  // start_client still hands back a usable object here, so callers can capture and sync without a
  // special case.
  EXPECT_EQ(capture(*client, ScreenViewed{0}).status, CaptureStatus::kNotCaptured);
  EXPECT_TRUE(run_sync(client.get()));
}

}  // namespace
}  // namespace ovrim::analytics
