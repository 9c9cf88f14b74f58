/*
 * Drives the start-up sequence with a scripted input, a recording output and a hand-stepped timer,
 * so a hanging start can be followed line by line without real waiting. The first test runs the
 * whole sequence on a second thread and ends it through its input; the second calls the probe hook
 * directly, with no engine.
 */
#include "routing_core/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/core/tunnel_observer.hpp"
#include "engine/dns/dns_router.hpp"
#include "routing_core/test_documents.hpp"
#include "routing_core/test_output.hpp"
#include "routing_core/test_timer.hpp"

namespace ovrim::routing_core {
namespace {

// Standard input for the sequence: the given bytes, then a wait until the test ends the input.
class ScriptedInput final : public ByteInput {
 public:
  explicit ScriptedInput(std::string bytes) : bytes_(std::move(bytes)) {}
  // Blocks like an open pipe once the bytes are used up, which is where the stop watcher sits
  // after the frame. Bytes left over are still delivered after end(); then the result is 0, the
  // end of input.
  engine::Outcome<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return at_ < bytes_.size() || ended_; });
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string bytes_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// The environment refers to `out` and `legacy`, so a run has to finish before the fixture is
// destroyed.
struct StartupTest : ::testing::Test {
  platform::testing::TempFolder folder;
  test::RecordingOutput out;
  UnavailableLegacyDevice legacy;
  std::promise<test::StepTimer*> timer_made;

  RunEnvironment environment(std::shared_ptr<ScriptedInput> input,
                             std::function<void(engine::Context&)> prepare) {
    return RunEnvironment{std::move(input),
                          out,
                          legacy,
                          [this] {
                            auto t = std::make_unique<test::StepTimer>();
                            // Hands the test a plain pointer to a timer the watchdog owns, so it
                            // is valid only while the start is in progress. A promise can be set
                            // once, which limits a test to one run.
                            timer_made.set_value(t.get());
                            return t;
                          },
                          common::SystemClock::instance(),
                          std::move(prepare)};
  }
};

TEST_F(StartupTest, WatchdogLinesWhileTheStartHangsThenTheStopEndsIt) {
  const auto doc = test::golden_document(folder.path(), "core-config-vlessReality-ipv4.json");
  auto input = std::make_shared<ScriptedInput>(test::frame(doc));
  // Held at the network manager, before any inbound: this process brings up no device.
  std::atomic<engine::WaitMarkers*> markers{nullptr};
  // Runs on the sequence's thread before the engine is built, hence the atomic. The timer is made
  // later, so `markers` is set by the time the test has the timer.
  auto env = environment(input, [&markers](engine::Context& ctx) {
    ctx.faults().hang_at(engine::WaitPoint::kNetwork);
    markers = &ctx.wait_markers();
  });
  auto result = std::async(std::launch::async, [&] { return run(env); });
  // Ends the input however the test leaves, so the sequence always finishes.
  struct EndInput {
    ScriptedInput& in;
    ~EndInput() { in.end(); }
  } end_input{*input};
  auto made = timer_made.get_future();
  ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  test::StepTimer* timer = made.get();
  ASSERT_TRUE(out.wait_for_lines(4));
  // The start runs on the engine's own thread: wait until it is held at its marker.
  for (int i = 0; i < 2000 && markers.load()->innermost() != engine::WaitPoint::kNetwork; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t n = 5; n <= 7; ++n) {
    timer->elapse();
    ASSERT_TRUE(out.wait_for_lines(n));
  }
  EXPECT_EQ(timer->requested().size(), 3u) << "no check after the third";
  // The watcher's read returns 0, the context is cancelled and the held start fails, so the exit
  // code is 1 although the stop was asked for.
  input->end();
  EXPECT_EQ(result.get(), 1);
  // The failure names coreStart, not coreWaitNetwork: the watchdog writes its lines straight to
  // the output and does not change the sequence's stage.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "stage coreEntry", "stage coreConfig", "stage coreCreate",
                             "stage coreStart", "stage coreWaitNetwork", "stage coreWaitNetwork",
                             "stage coreWaitNetwork", "failure core coreStart -1"}));
}

TEST_F(StartupTest, TheProbeHookPassesOnlySingleQuestions) {
  engine::Runtime runtime;
  engine::Context ctx(runtime);
  struct Names final : engine::TunnelObserver {
    void TunnelDiagnostic(std::string_view, std::int64_t, std::int64_t) override {}
    void ProbeQuestion(std::string_view name) override { seen.emplace_back(name); }
    std::vector<std::string> seen;
  };
  auto names = std::make_shared<Names>();
  install_probe_hook(ctx);
  const auto hooks = ctx.find<engine::dns::DnsHooks>();
  ASSERT_TRUE(hooks);
  // Three messages with one, two and no questions; only the first may reach the observer.
  auto one = engine::dns::make_query("plorn-x.invalid.", 1);
  auto two = one;
  two.questions.push_back(two.questions.front());
  auto none = one;
  none.questions.clear();
  for (const auto& hook : hooks->on_message) hook(one);  // no observer yet: nothing happens
  ctx.put<engine::TunnelObserver>(names);
  for (const auto* m : {&one, &two, &none}) {
    for (const auto& hook : hooks->on_message) hook(*m);
  }
  EXPECT_EQ(names->seen, std::vector<std::string>{"plorn-x.invalid."});
}

}  // namespace
}  // namespace ovrim::routing_core
