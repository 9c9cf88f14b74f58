#pragma once
// What travels from the host's calls to the queue thread: the shared state they meet at, the
// capture requests with their stamps, and the requests that carry a reply slot.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "analytics/channel.hpp"
#include "analytics/identity.hpp"
#include "analytics/release.hpp"
#include "analytics/reply_slot.hpp"
#include "analytics/value_sets.hpp"
#include "common/uuid.hpp"

namespace ovrim::analytics {

inline constexpr std::size_t kRequestChannelCapacity = 200;

// Shared by the host's calls, the queue thread and the upload thread; every field under `mutex`.
struct ClientShared {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::uint64_t dropped = 0;
  bool enabled = false;
  bool active = true;
  bool shutdown = false;
};

// Members are positions in their sets; operation ids are chosen by the host.
struct ScreenViewed {
  Member screen;
};
struct ControlActivated {
  Member placement;
  Member action;
};
struct OnboardingStep {
  Member step;
};
struct ControlToggled {
  Member control_state;
  Member placement;
  Member screen;
  Member action;
};
struct OperationStarted {
  Member trigger;
  Member action;
  common::Uuid operation_id;
};
struct OperationAccepted {
  common::Uuid operation_id;
};
struct OperationStage {
  Member stage;
  common::Uuid operation_id;
};
struct OperationFinished {
  Member outcome;
  std::optional<Member> failure_category;
  common::Uuid operation_id;
};
struct UpdateStarted {
  Release target;
  common::Uuid operation_id;
};
struct ObserveRelease {};

using CaptureRequest = std::variant<ScreenViewed, ControlActivated, OnboardingStep, ControlToggled,
                                    OperationStarted, OperationAccepted, OperationStage,
                                    OperationFinished, UpdateStarted, ObserveRelease>;

// Added by `capture`: the event's id, the wall-clock time and the shared state at capture.
struct CaptureStamp {
  std::string event_id;
  std::int64_t captured_at = 0;
  std::uint64_t generation = 0;
  bool active = false;
};

struct FlushReport {
  std::uint64_t uploaded = 0;
  std::uint64_t queued = 0;

  friend bool operator==(const FlushReport&, const FlushReport&) = default;
};

struct Empty {};

namespace request {
struct Capture {
  CaptureRequest request;
  CaptureStamp stamp;
};
struct Wake {};
struct Barrier {
  ReplySlot<Empty>::Sender reply;
};
struct DiagnosticsSnapshot {
  ReplySlot<AnalyticsDiagnostics>::Sender reply;
};
struct Flush {
  ReplySlot<FlushReport>::Sender reply;
};
}  // namespace request

using AnalyticsRequest = std::variant<request::Capture, request::Wake, request::Barrier,
                                      request::DiagnosticsSnapshot, request::Flush>;
using RequestChannel = Channel<AnalyticsRequest>;

}  // namespace ovrim::analytics
