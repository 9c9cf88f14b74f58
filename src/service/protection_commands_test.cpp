// "disarmProtection" against a scripted engine and a filtering engine that fails where the test
// says: what it interrupts, the wait for the engine-session lock, and its failures. What the
// filters then let through is tested against the filter store (linux/).

#include "service/protection_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "service/command_fixture.hpp"
#include "service/manual_timers.hpp"

namespace ovrim::service {
namespace {

using namespace std::chrono_literals;
using platform::Win32Error;
using testing::AttemptScript;
using testing::eventually;
using testing::kAlice;

// Calls the tests make fail, counted over every engine the test opens; and where calls ran.
class FilterScript {
 public:
  explicit FilterScript(asio::io_context& runtime) : runtime_(runtime) {}

  // The `nth` call named `call` ("open", "begin", "commit", "delete_filter", ...) fails.
  void fail(std::string call, int nth = 1) {
    std::lock_guard lock(mutex_);
    call_ = std::move(call);
    left_ = nth;
  }
  // Every call passes here.
  bool fails(std::string_view call) {
    ++calls;
    if (runtime_.get_executor().running_in_this_thread()) ++calls_on_runtime;
    std::lock_guard lock(mutex_);
    return call == call_ && --left_ == 0;
  }

  std::atomic<int> calls{0};
  // Calls made on a worker of the async runtime, which blocking calls must never hold.
  std::atomic<int> calls_on_runtime{0};

 private:
  asio::io_context& runtime_;
  std::mutex mutex_;
  std::string call_;
  int left_ = 0;
};

// Answers every call with success unless the script makes it fail.
class ScriptedEngine final : public platform::FilteringEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<FilterScript> script) : script_(std::move(script)) {}
  Win32Error begin_transaction() override { return answer("begin"); }
  Win32Error commit_transaction() override { return answer("commit"); }
  Win32Error abort_transaction() override { return answer("abort"); }
  Win32Error add_sublayer(const platform::SublayerDescription&) override {
    return answer("add_sublayer");
  }
  Win32Error delete_sublayer(const common::Uuid&) override { return answer("delete_sublayer"); }
  platform::SysResult<std::uint64_t> add_filter(const platform::FilterDescription&) override {
    if (auto error = answer("add_filter")) return platform::Win32Failure{error};
    return std::uint64_t{1};
  }
  Win32Error delete_filter(const common::Uuid&) override { return answer("delete_filter"); }
  Win32Error delete_filter_by_id(std::uint64_t) override { return answer("delete_filter"); }
  platform::SysResult<bool> has_filter(const common::Uuid&) override { return false; }

 private:
  Win32Error answer(std::string_view call) {
    return script_->fails(call) ? platform::kErrorGenFailure : platform::kErrorSuccess;
  }
  std::shared_ptr<FilterScript> script_;
};

class Disarm : public testing::CommandFixture {
 protected:
  void customise(CommandContext& context) override {
    context.timers = &timers_;
    context.open_filtering = [script = script_]() -> connection::OpenedEngine {
      if (script->fails("open")) return platform::Win32Failure{platform::kErrorAccessDenied};
      return std::unique_ptr<platform::FilteringEngine>(std::make_unique<ScriptedEngine>(script));
    };
  }

  std::future<std::optional<DispatchResult>> send_later(pipe::Command::Alternatives command) {
    return runtime_.spawn(
        testing::as_optional(table_.dispatch(pipe::Command{std::move(command)}, kAlice, state_)));
  }
  // Whether a handler has begun its wait for the engine-session lock (at the current time).
  bool lock_wait_started() {
    return eventually([&] { return timers_.has_timer_due(timers_.now() + 500ms); });
  }
  // Armed, then connected: gives the running session.
  std::shared_ptr<testing::FakeSession> arm_and_connect() {
    EXPECT_TRUE(send(pipe::ArmProtection{}));
    EXPECT_TRUE(send(valid_start()));
    EXPECT_TRUE(phase_is("connected"));
    EXPECT_TRUE(settled());
    return engine_->last_session();
  }
  // Armed, then "connecting" with the attempts waiting for the generation to move.
  void arm_and_start_connecting() {
    ASSERT_TRUE(send(pipe::ArmProtection{}));
    engine_->script(AttemptScript::kBlockUntilCancelled);
    ASSERT_TRUE(send(valid_start()));
    ASSERT_TRUE(eventually([&] { return engine_->blocked.load() == 1; }));
  }
  std::vector<std::string> last_phases(std::size_t n) {
    auto all = phases();
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
  }

  ManualTimers timers_;
  std::shared_ptr<FilterScript> script_ = std::make_shared<FilterScript>(runtime_.io());
};

TEST_F(Disarm, NothingInterruptedLeavesThePhaseAndLetsAFreeOwnerGo) {
  // Not armed and disconnected: not-found deletions count as removed.
  auto reply = send(pipe::DisarmProtection{});
  ASSERT_TRUE(reply) << reply.code();
  EXPECT_FALSE(reply->protection_active);
  EXPECT_EQ(state_->generation(), 1u);
  EXPECT_TRUE(records_.get().empty());

  // Connected: the session drops its own filters and runs on; the owner stays.
  auto session = arm_and_connect();
  const auto records = records_.get().size();
  const auto g = state_->generation();
  reply = send(pipe::DisarmProtection{});
  ASSERT_TRUE(reply) << reply.code();
  EXPECT_EQ(reply->phase, "connected");
  EXPECT_FALSE(reply->protection_active);
  EXPECT_EQ(state_->generation(), g + 1);
  EXPECT_EQ(session->disarms.load(), 1);
  EXPECT_EQ(state_->engine_session, session);
  EXPECT_TRUE(state_->session_owner);
  EXPECT_EQ(records_.get().size(), records);

  // Disconnected and armed: lifting protection lets the owner go.
  ASSERT_TRUE(send(pipe::Stop{}));
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(send(pipe::ArmProtection{}));
  ASSERT_TRUE(send(pipe::DisarmProtection{}));
  EXPECT_FALSE(state_->session_owner);
  EXPECT_FALSE(state_->protection_armed.load());
}

// No engine session runs while the attempts wait: the handler finishes the disconnection itself.
TEST_F(Disarm, DuringConnectingWithoutASessionAnswersDisconnected) {
  arm_and_start_connecting();
  const auto reply = send(pipe::DisarmProtection{});
  ASSERT_TRUE(reply) << reply.code();
  EXPECT_EQ(reply->phase, "disconnected");
  EXPECT_FALSE(reply->protection_active);
  EXPECT_FALSE(reply->error);
  EXPECT_FALSE(state_->session_owner);
  // The superseded connect task's "cancelled" is written nowhere.
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "disconnecting", "disconnected"}));
  EXPECT_EQ(records_.get().back().value, 2);
  EXPECT_TRUE(settled());
}

// A session still runs when the disarm gets the lock: it is stopped by the follow-up task.
TEST_F(Disarm, DuringConnectingWithASessionStopsItInATask) {
  auto session = arm_and_connect();
  auto held = state_->engine_lock.try_lock();
  ASSERT_TRUE(held);
  ASSERT_TRUE(send(valid_start()));  // its connect task waits behind the held lock
  auto reply = send_later(pipe::DisarmProtection{});
  ASSERT_TRUE(eventually([&] { return state_->engine_lock.waiting() == 2; }));
  EXPECT_EQ(status().phase, "disconnecting");  // at once, before any lock is had
  held->unlock();

  const auto answer = *reply.get();
  ASSERT_TRUE(answer) << answer.code();
  EXPECT_NE(answer->phase, "connecting");
  EXPECT_FALSE(answer->protection_active);
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(session->disarms.load(), 1);
  EXPECT_EQ(engine_->sessions_stopped.load(), 1);
  EXPECT_EQ(engine_->attempts.load(), 1);  // the superseded start never attempted
  EXPECT_FALSE(state_->engine_session);
  EXPECT_FALSE(state_->session_owner);
  EXPECT_EQ(last_phases(3),
            (std::vector<std::string>{"connecting", "disconnecting", "disconnected"}));
}

TEST_F(Disarm, LockHeldPastTheWaitLiftsTheFiltersAtOnceAndDefersTheRest) {
  auto session = arm_and_connect();
  auto held = state_->engine_lock.try_lock();
  ASSERT_TRUE(held);
  ASSERT_TRUE(send(valid_start()));
  auto reply = send_later(pipe::DisarmProtection{});
  ASSERT_TRUE(lock_wait_started());
  timers_.advance(499ms);
  EXPECT_TRUE(state_->protection_armed.load());  // still waiting for the lock

  timers_.advance(1ms);
  const auto answer = *reply.get();
  ASSERT_TRUE(answer) << answer.code();
  EXPECT_EQ(answer->phase, "disconnecting");
  EXPECT_FALSE(answer->protection_active);
  EXPECT_TRUE(state_->session_owner);
  EXPECT_EQ(session->disarms.load(), 0);
  // The timed-out waiter left the queue: the superseded connect task and the follow-up wait.
  ASSERT_TRUE(eventually([&] { return state_->engine_lock.waiting() == 2; }));

  held->unlock();
  ASSERT_TRUE(phase_is("disconnected"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(engine_->sessions_stopped.load(), 1);
  EXPECT_FALSE(state_->session_owner);
  EXPECT_FALSE(state_->protection_armed.load());
  EXPECT_EQ(last_phases(2), (std::vector<std::string>{"disconnecting", "disconnected"}));
}

// What a failure case may change before its disarm.
struct Knobs {
  FilterScript& filters;
  testing::FakeEngine& engine;
  testing::FakeSession* session;  // the running session, if any
  std::atomic<std::uint32_t>& inactive_session;
};

// Filtering calls block; every protection change makes them on the blocking pool.
TEST_F(Disarm, FilteringNeverRunsOnTheRuntimeWorkers) {
  arm_and_connect();
  ASSERT_TRUE(send(pipe::DisarmProtection{}));
  ASSERT_TRUE(send(pipe::ArmProtection{}));
  // The first disarm's stop task may still hold the lock; the next disarm must find it taken.
  ASSERT_TRUE(settled());
  auto held = state_->engine_lock.try_lock();
  ASSERT_TRUE(held);
  auto reply = send_later(pipe::DisarmProtection{});
  ASSERT_TRUE(lock_wait_started());
  timers_.advance(500ms);
  ASSERT_TRUE(*reply.get());
  held.reset();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(send(pipe::ArmProtection{}));
  ASSERT_TRUE(send(pipe::DisconnectProtected{}));
  ASSERT_TRUE(eventually([&] { return !state_->protection_armed.load(); }));
  ASSERT_TRUE(settled());
  EXPECT_GT(script_->calls.load(), 0);
  EXPECT_EQ(script_->calls_on_runtime.load(), 0);
}

// Where a disarm can fail, and what it leaves. Every case starts armed.
struct FailureCase {
  const char* what;
  enum Setup { kDisconnected, kConnected, kConnecting } setup;
  bool lock_held;  // the engine-session lock stays held elsewhere past the wait
  std::function<void(Knobs&)> inject;
  const char* code;  // nullptr: the disarm answers the status
  const char* phase;
  const char* error;
  bool armed_after;
  std::uint64_t generations;  // added by the disarm
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class DisarmFailure : public Disarm, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DisarmFailure, LeavesWhatItShould) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.what);
  std::shared_ptr<testing::FakeSession> session;
  if (c.setup == FailureCase::kConnected) {
    session = arm_and_connect();
  } else if (c.setup == FailureCase::kConnecting) {
    arm_and_start_connecting();
  } else {
    ASSERT_TRUE(send(pipe::ArmProtection{}));
  }
  Knobs knobs{*script_, *engine_, session.get(), inactive_session_};
  c.inject(knobs);
  const auto g = state_->generation();

  if (c.lock_held) {
    ASSERT_TRUE(settled());
  }
  auto held = c.lock_held ? state_->engine_lock.try_lock() : std::nullopt;
  DispatchResult reply = common::make_error("none");
  if (c.lock_held) {
    auto later = send_later(pipe::DisarmProtection{});
    ASSERT_TRUE(lock_wait_started());
    timers_.advance(500ms);
    reply = *later.get();
  } else {
    reply = send(pipe::DisarmProtection{});
  }
  if (c.code) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.code(), c.code);
  } else {
    ASSERT_TRUE(reply) << reply.code();
  }
  held.reset();
  ASSERT_TRUE(settled());
  EXPECT_EQ(status().phase, c.phase);
  EXPECT_EQ(status().error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
  EXPECT_EQ(state_->protection_armed.load(), c.armed_after);
  EXPECT_EQ(state_->generation(), g + c.generations);
}

const FailureCase kFailures[] = {
    {"the session's own disarm", FailureCase::kConnected, false,
     [](Knobs& k) { k.session->disarm_word = "cleanupFailed"; }, "cleanupFailed", "connected",
     nullptr, true, 1},
    {"no engine after the phase moved", FailureCase::kConnecting, false,
     [](Knobs& k) { k.filters.fail("open"); }, "cleanupFailed", "disconnecting", nullptr, true, 1},
    {"the first transaction without the lock", FailureCase::kDisconnected, true,
     [](Knobs& k) { k.filters.fail("commit"); }, "cleanupFailed", "disconnected", nullptr, true, 1},
    {"the second transaction without the lock is let go", FailureCase::kDisconnected, true,
     [](Knobs& k) { k.filters.fail("commit", 2); }, nullptr, "disconnected", nullptr, false, 1},
    {"the engine session cannot be stopped", FailureCase::kConnecting, false,
     [](Knobs& k) { k.engine.stop_word = "cleanupFailed"; }, nullptr, "disconnected",
     "cleanupFailed", false, 1},
    {"an inactive session", FailureCase::kDisconnected, false,
     [](Knobs& k) { k.inactive_session = kAlice.session; }, "permissionDenied", "disconnected",
     nullptr, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DisarmFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace ovrim::service
