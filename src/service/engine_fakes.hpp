/*
 * Gives service tests an engine and a session that need no real connection. A test queues steps on
 * FakeEngine, the code under test calls run_engine_attempts, and each call first records its input
 * and then takes the next step. A successful attempt makes a FakeSession that the engine also
 * keeps, so the test can reach the same object through last_session() and change its answers.
 * Recorded values and queues sit behind a mutex and counters are atomic, while the plain answer
 * fields are read without a lock and must be set when no other thread is using the session.
 */
#pragma once
// A scriptable connection engine for the service's tests: attempts succeed, fail with a word, or
// block until the generation moves on (then "cancelled", as the real engine gives).

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "service/command_context.hpp"
#include "service/connection_engine.hpp"
#include "service/current_trace.hpp"

namespace ovrim::service::testing {

// A running session whose answers the test sets. Probe words are taken from the front of their
// lists, one per probe (an empty list means success); every call is counted.
class FakeSession final : public EngineSession {
 public:
  std::optional<std::string> backend_name() const override { return backend; }
  std::string transport_label() const override { return transport; }

  // Builds a new access value from the current fields at each call. The totals_missing pointer is
  // copied, not the flag, so a change made through the access shows up in the test's field.
  ControllerAccess controller_access() const override {
    ControllerAccess access;
    access.client = client;
    access.secret = common::SecretString(secret);
    access.port = port;
    access.totals_missing = totals_missing;
    return access;
  }
  common::Status write_rule_files(const pipe::RoutingPolicy& policy) override {
    std::lock_guard lock(mutex);
    // Counted before the scripted refusal, so a refused write raises the count but leaves
    // written_policy at the last accepted policy.
    ++rule_writes;
    if (rule_word) return common::make_error(*rule_word, "scripted");
    written_policy = policy;
    return {};
  }
  common::Status disarm_session_protection() override {
    ++disarms;
    if (disarm_word) return common::make_error(*disarm_word, "scripted");
    return {};
  }
  // The result is true while the core is still running, so a test clears core_running to play an
  // exit.
  bool check_core_exit() override {
    ++core_checks;
    return core_running.load();
  }
  bool is_wireguard_nt() const override { return nt; }
  std::optional<std::string> verify_nt_routes() override { return nt_routes_word; }
  // Three answers are possible: the scripted error, or true or false for a fresh handshake. The
  // error wins over handshake_fresh.
  common::Result<bool> nt_adapter_state() override {
    if (nt_adapter_word) return common::make_error(*nt_adapter_word, "scripted");
    return handshake_fresh;
  }
  bool uplink_available() override { return uplink.load(); }
  asio::awaitable<std::optional<std::string>> run_dns_probe() override {
    // An asio awaitable starts when it is awaited, so a probe that is created but not awaited
    // neither counts nor uses up a word.
    ++dns_probes;
    co_return take(dns_words);
  }
  asio::awaitable<std::optional<std::string>> probe_ipv6() override {
    ++ipv6_probes;
    co_return take(ipv6_words);
  }
  SplitGuardMode split_guard_mode() const override { return guard; }
  void prune_guard_leases() override { ++prunes; }
  UplinkIdentity uplink_identity() const override { return {"192.0.2.10", "Ethernet"}; }

  std::optional<std::string> backend = "wireguard-nt";
  std::string transport = "wireguard";
  std::shared_ptr<const platform::http::HttpClient> client;
  std::string secret = "controller-secret";
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> totals_missing = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> rule_word;
  std::optional<std::string> disarm_word;
  bool nt = false;
  std::optional<std::string> nt_routes_word;
  std::optional<std::string> nt_adapter_word;
  bool handshake_fresh = true;
  std::atomic<bool> core_running{true};
  std::atomic<bool> uplink{true};
  // An empty entry is a scripted success: {nullopt, "x"} lets the first probe pass, fails the
  // second with "x" and lets later ones pass.
  std::deque<std::optional<std::string>> dns_words;
  std::deque<std::optional<std::string>> ipv6_words;
  SplitGuardMode guard = SplitGuardMode::kNone;

  // Guards written_policy and both word lists. It is public so that a test can hold it while
  // touching them during a run, but it is not recursive, so don't call a probe or write_rule_files
  // with it held.
  std::mutex mutex;
  std::optional<pipe::RoutingPolicy> written_policy;
  std::atomic<int> rule_writes{0};
  std::atomic<int> disarms{0};
  std::atomic<int> core_checks{0};
  std::atomic<int> dns_probes{0};
  std::atomic<int> ipv6_probes{0};
  std::atomic<int> prunes{0};

 private:
  std::optional<std::string> take(std::deque<std::optional<std::string>>& words) {
    std::lock_guard lock(mutex);
    if (words.empty()) return std::nullopt;
    auto word = words.front();
    words.pop_front();
    return word;
  }
};

// kWaitGivenUp waits on the cancellation watch and fails with its word.
enum class AttemptScript {
  kSucceed,
  kFail,
  // Both this step and the next wait for the generation to change. This one then fails with
  // "cancelled", while kSucceedAfterChange still gives a session, like an attempt that finishes
  // too late.
  kBlockUntilCancelled,
  kSucceedAfterChange,
  kWaitGivenUp
};

// Scripted engine that keeps the input of the latest attempt. The mutex is held for short copies
// and not across a co_await, so a blocked attempt doesn't stop the test from calling the
// accessors.
class FakeEngine final : public ConnectionEngine {
 public:
  // One script per call of run_engine_attempts, in order; kSucceed when the list runs out.
  void script(AttemptScript step, std::string word = {}) {
    std::lock_guard lock(mutex_);
    // The word matters to kFail alone; the other steps ignore it.
    steps_.push_back({step, std::move(word)});
  }

  asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState& state) override {
    ++stops;
    // `stops` counts each call, this one just the calls that found a session, so a test can tell a
    // repeated stop from a real one.
    if (state.engine_session) ++sessions_stopped;
    // The session is dropped even when stop_word makes the stop report a failure.
    state.engine_session.reset();
    co_return stop_word;
  }

  asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> run_engine_attempts(
      AttemptInput input, EnginePaths paths, CancellationWatch watch) override {
    ++attempts;
    {
      // Recorded before the step is chosen, so failed and blocked attempts can be inspected too.
      std::lock_guard lock(mutex_);
      // Copied into a string because `input` lives only as long as this coroutine.
      last_key_ = std::string(input.start.private_key.view());
      last_trace_ = current_trace();
      last_paths_ = paths;
      last_watch_ = watch;
    }
    // The block above has to end first: next() locks the same non-recursive mutex.
    const auto [step, word] = next();
    if (step == AttemptScript::kFail) co_return common::make_error(word, "scripted");
    if (step == AttemptScript::kWaitGivenUp) {
      // Raised before the wait, so a test can watch `blocked` to learn that the attempt has got
      // this far before it changes the state.
      ++blocked;
      auto given_up = co_await wait_given_up(watch);
      co_return common::make_error(given_up, "watch");
    }
    // Just the two steps that wait for a generation change are left here.
    if (step != AttemptScript::kSucceed) {
      ++blocked;
      co_await watch.state->wait_generation_change(watch.generation);
      if (step == AttemptScript::kBlockUntilCancelled) {
        co_return common::make_error("cancelled", "generation changed");
      }
    }
    auto session = std::make_shared<FakeSession>();
    {
      std::lock_guard lock(mutex_);
      // Set before the session is shared, so nobody sees it with the default names first.
      if (session_kind_) {
        session->backend = session_kind_->first;
        session->transport = session_kind_->second;
      }
      last_session_ = session;
    }
    // Converted to the base pointer here because the result type holds an EngineSession pointer.
    co_return std::shared_ptr<EngineSession>(session);
  }

  void remember_degraded_path(std::string_view address, std::string_view name) override {
    std::lock_guard lock(mutex_);
    degraded_paths_.emplace_back(address, name);
  }

  // The back-end name and transport of the sessions that attempts give from here on.
  void give_sessions(std::optional<std::string> backend, std::string transport) {
    std::lock_guard lock(mutex_);
    session_kind_.emplace(std::move(backend), std::move(transport));
  }

  // The session the last successful attempt gave.
  std::shared_ptr<FakeSession> last_session() {
    // Null until an attempt has succeeded; a later failed attempt leaves the earlier session in
    // place.
    std::lock_guard lock(mutex_);
    return last_session_;
  }

  std::vector<std::pair<std::string, std::string>> degraded_paths() {
    // Returns a copy, so the caller can walk it while the engine adds more.
    std::lock_guard lock(mutex_);
    return degraded_paths_;
  }

  std::string last_key() {
    std::lock_guard lock(mutex_);
    return last_key_;
  }

  std::optional<common::Uuid> last_trace() {
    std::lock_guard lock(mutex_);
    return last_trace_;
  }

  EnginePaths last_paths() {
    std::lock_guard lock(mutex_);
    return last_paths_;
  }

  std::optional<CancellationWatch> last_watch() {
    std::lock_guard lock(mutex_);
    return last_watch_;
  }

  // Empty means that stops succeed. Read without the lock, so set it before a stop can run.
  std::optional<std::string> stop_word;
  std::atomic<int> attempts{0};
  std::atomic<int> blocked{0};
  std::atomic<int> stops{0};
  std::atomic<int> sessions_stopped{0};

 private:
  std::pair<AttemptScript, std::string> next() {
    std::lock_guard lock(mutex_);
    // An empty script is normal: a test that queues nothing gets a session from each attempt.
    if (steps_.empty()) return {AttemptScript::kSucceed, {}};
    auto step = steps_.front();
    steps_.pop_front();
    return step;
  }

  std::mutex mutex_;
  std::deque<std::pair<AttemptScript, std::string>> steps_;
  std::string last_key_;
  std::optional<common::Uuid> last_trace_;
  EnginePaths last_paths_;
  std::optional<CancellationWatch> last_watch_;
  std::shared_ptr<FakeSession> last_session_;
  // The outer optional tells whether give_sessions was called; without it FakeSession's defaults
  // stay. The inner one may be empty to give a session that has no back-end name.
  std::optional<std::pair<std::optional<std::string>, std::string>> session_kind_;
  std::vector<std::pair<std::string, std::string>> degraded_paths_;
};

// The journal records the commands and tasks hand over, in order.
class RecordSink {
 public:
  void add(connection::journal::ServiceEvent record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<connection::journal::ServiceEvent> get() {
    // The whole list is copied under the lock, so a test can examine it while tasks still add
    // records.
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<connection::journal::ServiceEvent> records_;
};

}  // namespace ovrim::service::testing
