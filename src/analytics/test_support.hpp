#pragma once
// Shared pieces of the analytics tests: a configuration under which capture is allowed, and
// events of a chosen name and payload size.

#include <cstddef>
#include <string>

#include "analytics/captured_event.hpp"
#include "analytics/client.hpp"
#include "analytics/config.hpp"
#include "analytics/queue_worker.hpp"
#include "common/uuid.hpp"

namespace ovrim::analytics::testing {

inline constexpr std::int64_t kCutOff = 4070908800000;  // 2099-01-01T00:00:00Z
inline constexpr std::int64_t kNow = 1765000000000;     // late 2025

inline AnalyticsConfig allowed_config(const std::filesystem::path& dir) {
  AnalyticsConfig c;
  c.collector_url = "http://127.0.0.1:9/";
  c.producer_key = "producer-key-for-tests";
  c.app_version = "0.4.5";
  c.app_build = "0.4.5";
  c.storage_dir = dir;
  c.expires_at_ms = kCutOff;
  c.qa = true;
  c.capture_enabled = true;
  return c;
}

// An event with the given name, id and (when `payload_bytes` is not 0) a text form of exactly
// that many bytes, padded through its operation id.
inline CapturedEvent sample_event(Member name, std::string id = {}, std::size_t payload_bytes = 0) {
  CapturedEvent e;
  e.event_id = id.empty() ? common::format_uuid(common::new_uuid_v4()) : std::move(id);
  e.subject_id = "00000000-0000-4000-8000-000000000001";
  e.session_id = "00000000-0000-4000-8000-000000000002";
  e.occurred_at = "2025-12-06T05:46:40.000Z";
  e.app_version = "0.4.5";
  e.app_build = "0.4.5";
  e.set(Field::project, 0);
  e.set(Field::component, 1);
  e.set(Field::platform, 2);
  e.set(Field::event_name, name);
  if (payload_bytes != 0) {
    e.operation_id = std::string();
    const std::size_t base = captured_event_text(e).size();
    e.operation_id = std::string(payload_bytes - base, 'x');
  }
  return e;
}

// A clock that stands at `unix_ms` on the wall clock until the test moves it.
inline std::shared_ptr<common::ManualClock> manual_clock_at(std::int64_t unix_ms) {
  return std::make_shared<common::ManualClock>(
      common::Clock::MonotonicTime{},
      common::Clock::SystemTime{std::chrono::milliseconds{unix_ms}});
}

// A client with capture enabled and a queue thread that the test drives turn by turn on its own
// thread: no wait for requests, the given clock, jitter 0.5, uploads started by `start_upload`.
struct DrivenQueue {
  std::unique_ptr<AnalyticsClient> client;
  std::unique_ptr<QueueWorker> worker;
};
inline DrivenQueue driven_queue(const AnalyticsConfig& config,
                                std::shared_ptr<common::ManualClock> clock,
                                std::function<bool(UploadJob)> start_upload) {
  auto [sender, receiver] = RequestChannel::make(kRequestChannelCapacity);
  auto shared = std::make_shared<ClientShared>();
  shared->enabled = true;
  DrivenQueue q;
  q.client = std::make_unique<AnalyticsClient>(std::move(sender), config, shared, clock);
  QueueOptions options;
  options.clock = clock;
  options.request_wait = std::chrono::milliseconds(0);
  options.jitter = [] { return 0.5; };
  q.worker = std::make_unique<QueueWorker>(std::move(receiver), config, shared, options);
  q.worker->start_upload = std::move(start_upload);
  q.worker->start_up();
  return q;
}

}  // namespace ovrim::analytics::testing
