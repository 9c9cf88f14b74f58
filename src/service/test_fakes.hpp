/*
 * Records what the code under test does and lets a test script the answers. Calls may come from
 * several runtime threads, so the recorded lists sit behind a mutex and the getters return copies,
 * which a test can inspect while work goes on. The plain settings have no such protection and need
 * to be set before the work starts; the atomic ones may change during it. FakePipes hands out
 * instances that point back to it, so it must outlive them.
 */
#pragma once
// Stand-ins for what the service's tests keep out: the service manager's status handle, the work
// of later modules, and a pipe whose instances the test controls.

#include <asio/post.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_control.hpp"
#include "service/run_loop.hpp"
#include "service/service_work.hpp"
#include "service/timers.hpp"

namespace ovrim::service::testing {

class RecordingStatus final : public platform::ServiceStatusHandle {
 public:
  bool report(const platform::ServiceStatusReport& status) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(status);
    // The report is stored before it is refused, so a refused RUNNING still shows up in reports()
    // and reported().
    return !(refuse_running && status.state == platform::ServiceRunState::kRunning);
  }
  std::vector<platform::ServiceStatusReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<platform::ServiceRunState> states() {
    std::vector<platform::ServiceRunState> out;
    // reports() takes the lock and returns a copy; holding the mutex here as well would deadlock,
    // since std::mutex is not recursive.
    for (const auto& r : reports()) out.push_back(r.state);
    return out;
  }
  // Searches the whole history, not just the latest report, so a state that has since been left
  // still counts.
  bool reported(platform::ServiceRunState state) {
    for (const auto s : states()) {
      if (s == state) return true;
    }
    return false;
  }

  std::atomic<bool> refuse_running{false};

 private:
  std::mutex mutex_;
  std::vector<platform::ServiceStatusReport> reports_;
};

// Counts what the loop starts; a poll records whether the resumed flag was set (and clears it,
// as the status poll does).
class FakeWork final : public ServiceWork {
 public:
  bool protection_filters_present() override { return armed; }
  asio::awaitable<void> poll_service_status(std::shared_ptr<ServiceState> state) override {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
      // Reading and clearing are one step, so a flag set at the same moment is either seen by this
      // poll or left for the next.
      resumed_.push_back(state->resumed.exchange(false));
    }
    const int running = ++polls_running;
    int seen = max_polls_running.load();
    // Raises the peak without losing a higher one. With a peak of 1 and running at 2, a failed
    // exchange reloads `seen`; if another poll has stored 3 meanwhile, 2 > 3 is false and 3 stays.
    while (running > seen && !max_polls_running.compare_exchange_weak(seen, running)) {
    }
    // Counted before the sleep, so a test can see that a poll has begun while it is still running.
    ++polls;
    if (poll_duration.count() > 0 && timers != nullptr) {
      co_await sleep_until(*timers, timers->now() + poll_duration);
    }
    --polls_running;
  }
  void reconcile_update_state(UpdateState&) override { ++reconciles; }
  asio::awaitable<std::optional<std::string>> stop_engine_session(ServiceState&) override {
    ++engine_stops;
    // With no word set this reads as a successful stop, the same convention TunnelEngine follows.
    co_return engine_stop_word;
  }

  std::shared_ptr<ServiceState> state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::vector<bool> resumed_at_polls() {
    std::lock_guard lock(mutex_);
    return resumed_;
  }

  bool armed = false;
  std::optional<std::string> engine_stop_word;
  // Not owned. While it is null, poll_duration has no effect and polls end without sleeping.
  Timers* timers = nullptr;
  std::chrono::milliseconds poll_duration{0};
  std::atomic<int> polls{0};
  std::atomic<int> polls_running{0};
  std::atomic<int> max_polls_running{0};
  std::atomic<int> reconciles{0};
  std::atomic<int> engine_stops{0};

 private:
  std::mutex mutex_;
  std::shared_ptr<ServiceState> state_;
  std::vector<bool> resumed_;
};

// A pipe whose instances never see a client unless the test says so; creation can be made to
// fail, and every attempt is recorded with the time it was made.
class FakePipes final : public PipeServer {
 public:
  explicit FakePipes(Timers& timers) : timers_(timers) {}

  common::Result<std::unique_ptr<platform::PipeInstance>> create_instance(
      const asio::any_io_executor& strand, bool first) override {
    std::lock_guard lock(mutex_);
    attempts_.push_back(timers_.now());
    // The two settings are independent: fail_first refuses every call made with `first` and is not
    // used up, while failures_left counts down on the other calls. With failures_left at 2, two
    // later creations fail and the third succeeds.
    if ((first && fail_first) || (!first && failures_left > 0)) {
      if (!first) --failures_left;
      return common::make_error("serviceUnavailable", "scripted failure");
    }
    auto instance = std::make_unique<Instance>(this, strand);
    // The caller owns the instance; this pointer only names the newest one, and the instance's
    // destructor clears it.
    listening_ = instance.get();
    return std::unique_ptr<platform::PipeInstance>(std::move(instance));
  }

  // Ends the listening instance's wait with `outcome`.
  void complete_wait(platform::PipeWaitOutcome outcome) {
    // The lock may be held here because complete() posts the callback instead of running it; a
    // callback run in place could call create_instance and deadlock on this mutex.
    std::lock_guard lock(mutex_);
    if (listening_ != nullptr) listening_->complete(outcome);
  }
  std::vector<Timers::Time> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  int closed() const { return closed_.load(); }

  bool fail_first = false;
  std::atomic<int> failures_left{0};

 private:
  class Instance final : public platform::PipeInstance {
   public:
    Instance(FakePipes* owner, asio::any_io_executor strand) : owner_(owner), strand_(strand) {}
    ~Instance() override {
      std::lock_guard lock(owner_->mutex_);
      // Only the newest instance clears the pointer. An older one destroyed after its successor
      // was created must leave the successor reachable.
      if (owner_->listening_ == this) owner_->listening_ = nullptr;
    }
    void wait_for_client(std::function<void(platform::PipeWaitOutcome)> done) override {
      done_ = std::move(done);
    }
    platform::PipeStream take_client() override { return platform::PipeStream(strand_); }
    void close() override {
      ++owner_->closed_;
      complete(-1);
    }
    void complete(platform::PipeWaitOutcome outcome) {
      // Without a pending wait the outcome is dropped, not kept for a later wait_for_client.
      if (done_) asio::post(strand_, [done = std::move(done_), outcome] { done(outcome); });
      // A moved-from std::function has an unspecified value, so it is emptied explicitly; this
      // makes each wait end at most once, even when close() follows complete_wait().
      done_ = nullptr;
    }

   private:
    FakePipes* owner_;
    asio::any_io_executor strand_;
    std::function<void(platform::PipeWaitOutcome)> done_;
  };

  Timers& timers_;
  std::mutex mutex_;
  std::vector<Timers::Time> attempts_;
  Instance* listening_ = nullptr;
  std::atomic<int> closed_{0};
};

// "healthFailed" records as the loop makes them.
class HealthRecords {
 public:
  void add(std::string_view code, std::optional<std::int64_t> value) {
    std::lock_guard lock(mutex_);
    records_.emplace_back(std::string(code), value);
  }
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> get() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> records_;
};

}  // namespace ovrim::service::testing
