// The endpoint's life on scripted pipes and a hand-moved clock: restarts with the doubling delay,
// the final start failures, and the transient connect failures with their lines and pauses.

#include "tray/agent_endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <deque>

#include "pipe/testing/manual_timing.hpp"

namespace ovrim::tray {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Outcomes below 100 pass; the others end the accept loop.
constexpr int kPassing = 5;
constexpr int kFatal = 500;

// A pipe instance whose connect outcomes come from a queue shared with FakePipes, so an instance
// made after a restart goes on where the one before it stopped.
class FakeInstance final : public platform::PipeInstance {
 public:
  FakeInstance(asio::any_io_executor executor, std::shared_ptr<std::deque<int>> outcomes)
      : executor_(std::move(executor)), outcomes_(std::move(outcomes)) {}
  void wait_for_client(std::function<void(platform::PipeWaitOutcome)> done) override {
    if (outcomes_->empty()) return;  // nobody comes
    const int outcome = outcomes_->front();
    outcomes_->pop_front();
    // Posted rather than called at once, so the waiting side resumes from the io loop and not from
    // inside this call.
    asio::post(executor_, [done = std::move(done), outcome] { done(outcome); });
  }
  platform::PipeStream take_client() override { return platform::PipeStream(executor_); }
  void close() override {}

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<std::deque<int>> outcomes_;
};

class FakePipes final : public AgentPipes {
 public:
  std::deque<std::optional<platform::PipeCreateFailure>> first_results;  // nullopt: an instance
  std::shared_ptr<std::deque<int>> outcomes = std::make_shared<std::deque<int>>();
  bool sid_fails = false;
  int creates = 0;

  common::Result<std::string> user_sid() override {
    if (sid_fails) return common::make_error("untrusted_local_endpoint");
    return std::string("S-1-5-21-0-0-0-1000");
  }
  platform::UserPipeInstance create(const asio::any_io_executor& executor, std::string_view,
                                    bool first) override {
    ++creates;
    // Only the first instance of a start can be scripted to fail; instances made with `first`
    // false, and those after the script has run out, work.
    if (first && !first_results.empty()) {
      auto result = first_results.front();
      first_results.pop_front();
      if (result) return *result;
    }
    return std::unique_ptr<platform::PipeInstance>(
        std::make_unique<FakeInstance>(executor, outcomes));
  }
  bool is_transient(platform::PipeWaitOutcome outcome) override { return outcome < 100; }
};

platform::PipeCreateFailure failure(platform::PipeCreateFault fault, std::string text) {
  return {fault, std::move(text)};
}

class AgentEndpoint : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<FakePipes> pipes = std::make_shared<FakePipes>();
  pipe::testing::ManualTiming timing;
  std::atomic<bool> exiting{false};
  std::vector<std::string> lines;
  std::vector<milliseconds> pauses;  // each pause's length
  bool ended = false;

  // Runs the endpoint until it ends by itself or until pause number `max_pauses`, where the hook
  // raises the exit flag; the restart loop would otherwise go on. The clock moves only in pauses,
  // so the difference between two hook calls is the length of a pause.
  void run_endpoint(int max_pauses = 100) {
    auto last = timing.now();
    timing.on_pause = [&, max_pauses](int n) {
      pauses.push_back(std::chrono::duration_cast<milliseconds>(timing.now() - last));
      last = timing.now();
      if (n >= max_pauses) exiting = true;
    };
    AgentEndpointDeps deps;
    deps.pipes = pipes;
    deps.host = [](common::json::Value) -> asio::awaitable<common::Result<common::json::Value>> {
      co_return common::make_error("unused");
    };
    deps.timing = &timing;
    deps.app_exiting = &exiting;
    deps.write_error = [this](std::string_view line) { lines.emplace_back(line); };
    // The lambda captures nothing and takes what it needs as parameters, because those are kept in
    // the coroutine's frame while the lambda object itself is gone after this statement. `done`
    // refers to the fixture's `ended` and turns true only when the endpoint has returned.
    asio::co_spawn(
        io,
        [](AgentEndpointDeps d, bool& done) -> asio::awaitable<void> {
          co_await run_agent_endpoint(std::move(d));
          done = true;
        }(std::move(deps), ended),
        asio::detached);
    // An io_context that ran out of work stays stopped, so a test that runs the endpoint several
    // times needs the restart. The 2 s are real time and bound a run that hangs.
    io.restart();
    io.run_for(std::chrono::seconds(2));
  }
};

TEST_F(AgentEndpoint, StartFailuresWaitLongerEachTimeUpToThirtySeconds) {
  const auto other = failure(platform::PipeCreateFault::kOther, "error 1450");
  pipes->first_results = {other, other, other, other, other, other, other};
  // After the seventh failure the first instance works; its accept loop fails, and the next
  // failure of the start waits 1 s again.
  pipes->outcomes->push_back(kFatal);
  pipes->first_results.push_back(std::nullopt);
  pipes->first_results.push_back(other);
  run_endpoint(9);
  EXPECT_TRUE(ended);
  // Doubling 16 s would give 32 s, which is cut to 30 s. The eighth wait follows the failed accept
  // loop and is back at 1 s, because that start had worked; the start failing right after it waits
  // 2 s, so both kinds of failure advance the same delay.
  EXPECT_EQ(pauses,
            (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                       seconds(30), seconds(30), seconds(1), seconds(2)}));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Ovrim VPN agent endpoint unavailable: error 1450\n");
  EXPECT_EQ(lines[7], "Ovrim VPN agent endpoint stopped: connect failed, error 500\n");
}

TEST_F(AgentEndpoint, TheNameHeldElsewhereOrNoIdentityEndsTheEndpointForGood) {
  const std::pair<std::optional<platform::PipeCreateFailure>, std::string> cases[] = {
      {failure(platform::PipeCreateFault::kAccessDenied, "error 5"), "error 5"},
      {failure(platform::PipeCreateFault::kAddressInUse, "held"), "held"},
      {std::nullopt, "untrusted_local_endpoint"},
  };
  for (const auto& [result, text] : cases) {
    pipes->first_results = {result};
    pipes->sid_fails = !result.has_value();
    lines.clear();
    pauses.clear();
    ended = false;
    run_endpoint();
    EXPECT_TRUE(ended) << text;
    EXPECT_EQ(lines,
              std::vector<std::string>{"Ovrim VPN agent endpoint unavailable: " + text + "\n"});
    EXPECT_TRUE(pauses.empty());
  }
}

TEST_F(AgentEndpoint, NothingIsWrittenOnceTheAppIsExiting) {
  pipes->first_results = {failure(platform::PipeCreateFault::kOther, "x")};
  // Set before the run, so the endpoint has to look at the flag before it creates its first pipe.
  exiting = true;
  run_endpoint();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(pipes->creates, 0);
}

TEST_F(AgentEndpoint, TransientConnectFailuresPassSilentlyTwiceThenPauseDoubling) {
  *pipes->outcomes = {kPassing, kPassing, kPassing, kPassing, kPassing,
                      kPassing, kPassing, kPassing, kFatal};
  run_endpoint(7);
  // Failures 1 and 2 pass without a pause; 3 to 7 pause 50, 100, 200, 400 and 800 ms, and 8 stays
  // at 800. The last second is the restart delay after the fatal outcome, during which
  // run_endpoint raises the exit flag.
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(50), milliseconds(100),
                                               milliseconds(200), milliseconds(400),
                                               milliseconds(800), milliseconds(800), seconds(1)}));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "agent transport transient accept error (attempt 3): connect failed, error 5\n");
  EXPECT_EQ(lines[5],
            "agent transport transient accept error (attempt 8): connect failed, error 5\n");
  EXPECT_EQ(lines[6], "Ovrim VPN agent endpoint stopped: connect failed, error 500\n");
}

TEST(AgentEndpointTiming, DelaysAndPauses) {
  EXPECT_EQ(next_restart_delay(seconds(16)), seconds(30));
  EXPECT_EQ(next_restart_delay(seconds(30)), seconds(30));
  EXPECT_EQ(transient_pause(2), milliseconds(0));
  EXPECT_EQ(transient_pause(3), milliseconds(50));
  // Failure 7 is the fifth that pauses: 50 ms doubled four times is 800 ms, and the count may then
  // grow to the largest 32-bit value without a longer pause.
  EXPECT_EQ(transient_pause(7), milliseconds(800));
  EXPECT_EQ(transient_pause(4294967295u), milliseconds(800));
}

TEST(AgentPipeSecurity, OnlyTheUserOwnsAndOpensThePipe) {
  // In this descriptor the SID is both the owner and the holder of the single allow entry with
  // full file access; the P keeps inherited entries out.
  EXPECT_EQ(platform::user_pipe_sddl("S-1-5-21-1-2-3-1001"),
            "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)");
}

}  // namespace
}  // namespace ovrim::tray
