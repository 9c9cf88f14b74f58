#pragma once
// The body of the thread "analytics-queue": the only owner of the queue store and of the
// analytics HTTP client, the only place where capture requests become stored events, and the
// driver of the upload cycle. Each turn keeps the identity in step with the shared generation,
// applies the cut-off, takes a finished upload's result, handles one request and runs the upload
// test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/collector_transport.hpp"
#include "analytics/config.hpp"
#include "analytics/queue_store.hpp"
#include "analytics/requests.hpp"
#include "common/clock.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::analytics {

inline constexpr std::chrono::milliseconds kQueueWait{200};
inline constexpr std::chrono::seconds kUploadInterval{15};
inline constexpr std::uint64_t kUploadAtQueued = 20;

// What the queue thread takes from outside; every member has a production default.
struct QueueOptions {
  // Wall clock (Unix ms) and the monotonic clock of the 15-second test; the machine's when null.
  std::shared_ptr<const common::Clock> clock;
  // How long one turn waits for a request.
  std::chrono::milliseconds request_wait = kQueueWait;
  // Uniform in [0, 1) for the back-off jitter; a per-thread generator when empty.
  std::function<double()> jitter;
  // Builds the analytics HTTP client; `analytics_http_client` when empty.
  std::function<platform::http::HttpResult<platform::http::HttpClient>(const AnalyticsConfig&)>
      make_http_client;
  // Runs at the end of every turn (tests follow the thread with it).
  std::function<void()> after_turn;
};

// What an upload thread sends back, once per job.
struct UploadResult {
  std::optional<ReplySlot<FlushReport>::Sender> flush_reply;
  std::vector<CapturedEvent> batch;
  common::Uuid identity_generation;
  std::optional<std::vector<Receipt>> receipts;
  std::uint64_t retry_after_ms = 0;
  PolicyState policy = PolicyState::kNotFetched;
  std::uint64_t generation = 0;
};

// One upload, everything the upload thread gets; it never touches the store.
struct UploadJob {
  AnalyticsConfig config;
  std::shared_ptr<const platform::http::HttpClient> http;
  std::vector<CapturedEvent> batch;
  common::Uuid identity_generation;
  bool fetch_policy = false;
  std::shared_ptr<ClientShared> shared;
  std::uint64_t generation = 0;
  std::optional<ReplySlot<FlushReport>::Sender> flush_reply;
  Channel<UploadResult>::Sender results;
  std::shared_ptr<const common::Clock> clock;
};

// The body of "analytics-upload": one exchange, its result sent back (dropped when the queue
// thread has gone).
void run_upload(UploadJob job);

class QueueWorker {
 public:
  QueueWorker(RequestChannel::Receiver requests, AnalyticsConfig config,
              std::shared_ptr<ClientShared> shared, QueueOptions options = {});
  ~QueueWorker();

  // Opens the store, builds the HTTP client and settles enabled.
  void start_up();
  // One turn of the loop; false when the thread is to end.
  bool turn();
  // start_up, then turns until the end; the resources are released on return.
  void run();

  // For tests and diagnostics of the thread itself.
  QueueStore* store() { return store_.get(); }
  bool upload_in_flight() const { return upload_in_flight_; }
  std::uint64_t local_failures() const { return local_failures_; }
  std::int64_t last_policy_time() const { return last_policy_time_; }

  // The starter of upload threads (a test seam); false when no thread could be started.
  std::function<bool(UploadJob)> start_upload;

 private:
  std::int64_t wall_ms() const;
  void handle_capture(request::Capture& capture, bool enabled);
  common::Status run_capture_steps(const request::Capture& capture);
  AnalyticsDiagnostics diagnostics();
  std::uint64_t queued_now();
  // The upload cycle.
  void upload_step(bool enabled, bool active, std::optional<ReplySlot<FlushReport>::Sender> flush);
  bool read_batch(std::int64_t now, std::vector<CapturedEvent>& batch);
  void apply_result(UploadResult result);

  RequestChannel::Receiver requests_;
  AnalyticsConfig config_;
  std::shared_ptr<ClientShared> shared_;
  QueueOptions options_;
  std::shared_ptr<const common::Clock> clock_;

  std::unique_ptr<QueueStore> store_;
  std::shared_ptr<const platform::http::HttpClient> http_;
  std::uint64_t last_generation_ = 0;
  bool upload_in_flight_ = false;
  common::Clock::MonotonicTime last_upload_check_{};
  std::int64_t last_policy_time_ = 0;
  std::uint64_t local_failures_ = 0;
  Channel<UploadResult>::Sender result_sender_;
  Channel<UploadResult>::Receiver result_receiver_;
};

// The whole thread: builds a worker and runs it.
void run_queue(RequestChannel::Receiver requests, AnalyticsConfig config,
               std::shared_ptr<ClientShared> shared, QueueOptions options);

}  // namespace ovrim::analytics
