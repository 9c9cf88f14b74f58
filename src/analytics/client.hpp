#pragma once
// The analytics client as the desktop host holds it: started once, fed by capture calls that never
// wait (a full channel drops and counts), told about focus, and synchronised with the queue thread
// through a barrier. Everything behind the request channel runs on the thread "analytics-queue".

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "analytics/config.hpp"
#include "analytics/queue_worker.hpp"
#include "analytics/requests.hpp"

namespace ovrim::analytics {

class AnalyticsClient {
 public:
  AnalyticsClient(RequestChannel::Sender sender, AnalyticsConfig config,
                  std::shared_ptr<ClientShared> shared, std::shared_ptr<const common::Clock> clock)
      : sender_(std::move(sender)),
        config_(std::move(config)),
        shared_(std::move(shared)),
        clock_(std::move(clock)) {}
  // Dropping the handle shuts the client down (`drop_client`).
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  const AnalyticsConfig& config() const { return config_; }
  ClientShared& shared() const { return *shared_; }
  RequestChannel::Sender& sender() { return sender_; }
  std::int64_t wall_ms() const;

 private:
  RequestChannel::Sender sender_;
  AnalyticsConfig config_;
  std::shared_ptr<ClientShared> shared_;
  std::shared_ptr<const common::Clock> clock_;
};

// Never fails: when the queue thread cannot be started, the client is handed back with capture
// turned off.
std::unique_ptr<AnalyticsClient> start_client(AnalyticsConfig config, QueueOptions options = {});

enum class CaptureStatus { kCaptured, kNotCaptured, kInvalid };
struct CaptureResult {
  CaptureStatus status = CaptureStatus::kNotCaptured;
  std::string event_id;  // set when captured
};

CaptureResult capture(AnalyticsClient& client, CaptureRequest request);
void set_active(AnalyticsClient& client, bool active);
// Turns capture off when the configuration no longer validates or the cut-off has passed (never
// back on), and has the queue thread purge and renew the identity.
void refresh_enabled(AnalyticsClient& client);
// Completes once the queue thread has handled every request placed before it; at once without a
// client or once the queue thread has ended.
asio::awaitable<void> sync_queue(AnalyticsClient* client);
// Shuts the client down without waiting for the queue thread.
void drop_client(std::unique_ptr<AnalyticsClient> client);

// Requests the host does not send: the counters, and an upload run at once.
std::optional<AnalyticsDiagnostics> diagnostics_snapshot(AnalyticsClient& client,
                                                         std::chrono::milliseconds limit);
std::optional<FlushReport> flush(AnalyticsClient& client, std::chrono::milliseconds limit);

}  // namespace ovrim::analytics
