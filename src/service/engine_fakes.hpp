#pragma once
// A scriptable connection engine for the service's tests: attempts succeed, fail with a word, or
// block until the generation moves on (then "cancelled", as the real engine gives).

#include <atomic>
#include <deque>
#include <mutex>

#include "service/command_context.hpp"
#include "service/connection_engine.hpp"
#include "service/current_trace.hpp"

namespace ovrim::service::testing {

class FakeSession final : public EngineSession {
 public:
  std::optional<std::string> backend_name() const override { return "wireguard-nt"; }
  std::string transport_label() const override { return "wireguard"; }
};

enum class AttemptScript { kSucceed, kFail, kBlockUntilCancelled, kSucceedAfterChange };

class FakeEngine final : public ConnectionEngine {
 public:
  // One script per call of run_engine_attempts, in order; kSucceed when the list runs out.
  void script(AttemptScript step, std::string word = {}) {
    std::lock_guard lock(mutex_);
    steps_.push_back({step, std::move(word)});
  }

  asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState& state) override {
    ++stops;
    if (state.engine_session) ++sessions_stopped;
    state.engine_session.reset();
    co_return stop_word;
  }

  asio::awaitable<common::Result<std::shared_ptr<EngineSession>>> run_engine_attempts(
      AttemptInput input, CancellationWatch watch) override {
    ++attempts;
    {
      std::lock_guard lock(mutex_);
      last_key_ = std::string(input.start.private_key.view());
      last_trace_ = current_trace();
    }
    const auto [step, word] = next();
    if (step == AttemptScript::kFail) co_return common::make_error(word, "scripted");
    if (step != AttemptScript::kSucceed) {
      ++blocked;
      co_await watch.state->wait_generation_change(watch.generation);
      if (step == AttemptScript::kBlockUntilCancelled) {
        co_return common::make_error("cancelled", "generation changed");
      }
    }
    co_return std::shared_ptr<EngineSession>(std::make_shared<FakeSession>());
  }

  std::string last_key() {
    std::lock_guard lock(mutex_);
    return last_key_;
  }

  std::optional<common::Uuid> last_trace() {
    std::lock_guard lock(mutex_);
    return last_trace_;
  }

  std::optional<std::string> stop_word;
  std::atomic<int> attempts{0};
  std::atomic<int> blocked{0};
  std::atomic<int> stops{0};
  std::atomic<int> sessions_stopped{0};

 private:
  std::pair<AttemptScript, std::string> next() {
    std::lock_guard lock(mutex_);
    if (steps_.empty()) return {AttemptScript::kSucceed, {}};
    auto step = steps_.front();
    steps_.pop_front();
    return step;
  }

  std::mutex mutex_;
  std::deque<std::pair<AttemptScript, std::string>> steps_;
  std::string last_key_;
  std::optional<common::Uuid> last_trace_;
};

// The journal records the commands and tasks hand over, in order.
class RecordSink {
 public:
  void add(connection::journal::ServiceEvent record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<connection::journal::ServiceEvent> get() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<connection::journal::ServiceEvent> records_;
};

}  // namespace ovrim::service::testing
