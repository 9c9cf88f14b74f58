/*
 * Drives a host from the test's own thread. Work is spawned on an io_context that run_until pumps,
 * so a test decides when coroutines advance and can look at the state in between. The hooks lead
 * back into the fixture's members, where calls are recorded under mutexes or in atomics, since
 * path checks arrive from the worker pool. Time comes from a manual clock that the sleep hook
 * advances instead of waiting. A test queues service replies, and names the operations to fail or
 * hold, before it starts the request that meets them.
 */
#pragma once
// Test doubles of the host's seams and a fixture that runs one host on a runtime of its own: a
// scripted service that records each command and answers the replies queued for it, host
// commands that record what they run and can be held open, and recording shell, feature and
// analytics hooks.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/core/host.hpp"
#include "host/core/host_creation.hpp"
#include "host/core/host_request.hpp"
#include "host/core/snapshot.hpp"
#include "host/testing/data_folder_fixture.hpp"
#include "pipe/trace_context.hpp"

namespace ovrim::host::testing {

using common::json::Value;

// A text that does not parse fails the test but yields null, so the caller goes on without reading
// a failed result.
inline Value parse(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value ? std::move(value).value() : Value();
}

// Replies are used up in the order they were queued, one for each send. An empty queue answers
// with an error at once instead of waiting, so answer() has to come before the command.
class ScriptedService final : public ServiceLink {
 public:
  asio::awaitable<common::Result<pipe::Reply>> send(const pipe::Command& command) override {
    // The body has no co_await, so the coroutine cannot suspend while it holds this lock.
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    if (on_send) on_send(command);
    if (replies_.empty()) co_return common::make_error("serviceUnavailable", "nothing queued");
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    co_return reply;
  }
  void answer(common::Result<pipe::Reply> reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<pipe::CommandVariant> sent() const {
    std::lock_guard lock(mutex_);
    std::vector<pipe::CommandVariant> out;
    for (const auto& c : commands_) out.push_back(c.variant());
    return out;
  }
  std::vector<pipe::Command> sent_commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Called with each command as it arrives (the service's lock held: it must not send).
  std::function<void(const pipe::Command&)> on_send;

 private:
  mutable std::mutex mutex_;
  std::vector<pipe::Command> commands_;
  std::deque<common::Result<pipe::Reply>> replies_;
};

// `connected` is true for exactly the phase "connected"; with "connecting" it is false. Protection
// is set apart from the phase, so a test can combine the two freely.
inline pipe::Reply service_reply(std::string_view phase, bool protection = false) {
  pipe::Reply reply = pipe::zero_reply(phase);
  reply.connected = phase == "connected";
  reply.protection_active = protection;
  return reply;
}

class RecordingSink final : public AnalyticsSink {
 public:
  void capture(analytics::CaptureRequest request) override {
    std::lock_guard lock(mutex);
    captured.push_back(std::move(request));
  }
  void set_active(bool active) override {
    std::lock_guard lock(mutex);
    activity.push_back(active);
  }
  void refresh_enabled() override {
    std::lock_guard lock(mutex);
    ++refreshed;
  }
  // Returns a copy and removes nothing, so a second call gives the earlier requests again.
  std::vector<analytics::CaptureRequest> taken() {
    std::lock_guard lock(mutex);
    return captured;
  }

  std::mutex mutex;
  std::vector<analytics::CaptureRequest> captured;
  std::vector<bool> activity;
  int refreshed = 0;
};

// What the host commands ran, and operations they hold open until the test lets them go.
struct CommandLog {
  struct Run {
    HostOperation operation;
    std::uint64_t generation;
    std::optional<common::Uuid> trace;
  };
  std::mutex mutex;
  std::vector<Run> runs;
  std::map<HostOperation, std::string> failures;  // the word an operation ends with
  // An operation in this set is recorded and then waits for one message on `release`; the others
  // run straight through.
  std::set<HostOperation> held;
  // Shared by the held operations: one message frees one waiter, whichever operation it belongs
  // to. It needs the runtime, so SetUp makes it.
  std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> release;

  std::vector<HostOperation> operations() {
    std::lock_guard lock(mutex);
    std::vector<HostOperation> out;
    for (const auto& r : runs) out.push_back(r.operation);
    return out;
  }
};

class HostTest : public DataFolderTest {
 protected:
  void SetUp() override {
    // Set before make(), so the host sees this time from its creation on.
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    // The buffer of 64 keeps a release sent before the operation has begun to wait.
    log_.release =
        std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(
            context_, 64);
    make(initial_state());
  }

  // The object has no "error" key, so a first snapshot shows null there. The phase goes into its
  // own field, from which build_snapshot derives the text.
  static HostState initial_state() {
    HostState state;
    state.preferences = default_preferences(Language::kEn);
    state.object = {};
    set_state_text(state.object, "platform", "windows");
    set_state_text(state.object, "username", "demo");
    set_state_text(state.object, "access", "active");
    set_state(state.object, "setupComplete", Value::make_bool(true));
    state.phase = HostPhase::kDisconnected;
    return state;
  }

  // The lambdas hold pointers into the fixture, so they may be called only while it lives.
  HostHooks hooks() {
    HostHooks h;
    h.service = service_;
    h.clock = &clock_;
    h.blocking = blocking_.get_executor();
    h.run_command = [log = &log_](Host&, const Value&, HostOperation operation,
                                  std::uint64_t generation) -> asio::awaitable<common::Status> {
      const auto trace = co_await pipe::current_trace_id();
      bool hold = false;
      std::string failure;
      {
        // The run is recorded before it waits or fails, so a test can see a held operation while
        // it is still open. The lock ends with this block, ahead of the wait. The failure word is
        // copied here, so changing `failures` later does not affect a run already held.
        std::lock_guard lock(log->mutex);
        log->runs.push_back({operation, generation, trace});
        hold = log->held.contains(operation);
        if (auto it = log->failures.find(operation); it != log->failures.end())
          failure = it->second;
      }
      // An operation both held and listed as failing waits first and fails once released.
      if (hold) co_await log->release->async_receive(asio::use_awaitable);
      if (!failure.empty()) co_return common::make_error(failure);
      co_return common::Status{};
    };
    // Returns at once after moving the clock, so code that sleeps between attempts reaches its
    // deadline without real waiting.
    h.sleep = [clock = &clock_](std::chrono::milliseconds d) -> asio::awaitable<void> {
      clock->advance(d);
      co_return;
    };
    h.journal = [this](connection::journal::ServiceEvent e) {
      std::lock_guard lock(journal_mutex_);
      journal_.push_back(std::move(e));
    };
    h.record_ipc_finished = [this](std::string_view op, std::chrono::milliseconds, bool failed) {
      std::lock_guard lock(journal_mutex_);
      ipc_.emplace_back(std::string(op), failed);
    };
    h.ui_visible = [this] { return ui_visible_.load(); };
    h.restart_prompt = [this] {
      ++prompts_;
      return true;
    };
    h.scan_network_conflicts = [this] { return conflicts_; };
    h.path_examinable = [this](std::string_view path) {
      // Never asked while the state lock is held.
      std::unique_lock lock(host_->state_mutex, std::try_to_lock);
      // Trying the lock turns a breach into a failed expectation; a plain lock would wait for the
      // holder and either hide the breach or hang.
      EXPECT_TRUE(lock.owns_lock()) << "path examined under the state lock";
      ++examined_;
      // The word may stand anywhere in the path, folder names included, and the match is
      // case-sensitive.
      return path.find("missing") == std::string_view::npos;
    };
    return h;
  }

  // SetUp calls this with the initial state; a test can call it again with another one, which
  // replaces the host, its cell and the sink pointer together.
  void make(HostState state) {
    auto sink = std::make_unique<RecordingSink>();
    // Ownership goes to make_host below. This raw pointer is for reading the records and does not
    // keep the sink alive.
    sink_ = sink.get();
    auto host =
        make_host(context_.get_executor(), hooks(), folder_, std::move(state), std::move(sink));
    // A failed ASSERT returns from make() alone, leaving host_ and cell_ as they were.
    ASSERT_TRUE(host.ok()) << host.code();
    host_ = std::move(host).value();
    cell_ = std::make_unique<HostCell>(host_);
  }

  // One operation admitted and run directly, the request kept alive for its whole run.
  std::future<std::optional<common::Status>> operate(std::string_view text) {
    // Captures nothing and takes the request as a parameter: parameters live in the coroutine
    // frame, while captures would vanish with the lambda when operate() returns.
    auto run = [](Host& host, Value request) -> asio::awaitable<common::Status> {
      co_return co_await run_operation(host, request);
    };
    return spawn(run(*host_, parse(text)));
  }

  // One request through the entry, as text.
  std::future<std::optional<common::Result<Value>>> request(std::string_view text) {
    return spawn(handle_host_request(*cell_, parse(text)));
  }
  // Pumps until the reply is there. For a held operation use request(), then release_one(), then
  // finish(), because here nothing would release it.
  common::Result<Value> ask(std::string_view text) { return finish(request(text)); }
  // The reply's member, or null.
  static Value member(const common::Result<Value>& reply, std::string_view key) {
    // A failed reply, a reply that is no object and an absent key all read as null, so check the
    // reply itself when the difference matters.
    if (!reply || !reply->is_object()) return Value();
    const Value* v = reply->find(key);
    return v ? *v : Value();
  }

  // Runs the runtime until `done` holds (generous bound for a loaded machine).
  template <class Done>
  bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Real time, not clock_: the manual clock stands still unless something advances it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Waits 5 ms at most, so `done` is checked again even while the work sits on the worker pool
      // and the runtime has nothing to run.
      context_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> work) {
    // The optional spares T a default constructor, which co_spawn would need for the value it
    // passes along with an exception.
    auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(w);
    };
    return asio::co_spawn(context_, wrapped(std::move(work)), asio::use_future);
  }

  template <class T>
  T finish(std::future<std::optional<T>> future) {
    EXPECT_TRUE(run_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // get() rethrows what the coroutine threw, so the optional is read only after a normal end.
    return std::move(*future.get());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return finish(spawn(std::move(work)));
  }

  // Void leaves no value for the future, so the wrapper returns true to mark an end without an
  // exception.
  void run(asio::awaitable<void> work) {
    auto done = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
      co_await std::move(w);
      co_return true;
    };
    EXPECT_TRUE(finish(spawn(done(std::move(work)))));
  }

  // Does not wait, and the freed operation goes on only when the runtime is pumped next.
  void release_one() { (void)log_.release->try_send(asio::error_code{}, true); }

  // Declared first among the members and so destroyed last, after the pool, the release channel
  // and the host that use it.
  asio::io_context context_;
  // The runtime never runs out of work while the test drives it.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ =
      asio::make_work_guard(context_);
  // The test's own blocking workers, joined before the runtime their completions go to.
  asio::thread_pool blocking_{2};
  common::ManualClock clock_;
  // Shared with the hooks, so a test can go on queuing answers after the host is built.
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  CommandLog log_;
  RecordingSink* sink_ = nullptr;
  std::shared_ptr<Host> host_;
  std::unique_ptr<HostCell> cell_;
  std::mutex journal_mutex_;
  std::vector<connection::journal::ServiceEvent> journal_;
  std::vector<std::pair<std::string, bool>> ipc_;
  std::atomic<bool> ui_visible_{false};
  // Starts as a successful scan with no findings; assigning an error makes the scan hook return
  // that instead.
  common::Result<std::vector<ConflictFinding>> conflicts_{std::vector<ConflictFinding>{}};
  // Atomic because the path hook increments it on a worker thread while the test reads it.
  std::atomic<int> examined_{0};
  std::atomic<int> prompts_{0};
};

}  // namespace ovrim::host::testing
