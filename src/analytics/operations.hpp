#pragma once
// The operation journal: connect, disconnect and update followed from start to end, each step
// reported at most once, late or foreign steps ignored; and the release observation, which reports
// each new release once and completes the update that was meant to install it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "analytics/captured_event.hpp"
#include "analytics/queue_store.hpp"
#include "analytics/release.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"

namespace ovrim::analytics {

inline constexpr std::int64_t kOperationWindowMs = 86400000;  // 24 hours
inline constexpr std::int64_t kMaxOperations = 256;
inline constexpr std::string_view kTerminal = "terminal";

namespace actions {
inline constexpr Member connect = 4, disconnect = 5, update = 6;
}
namespace stages {
inline constexpr Member command_accepted = 0, os_tunnel_connected = 1, engine_ready = 2,
                        vpn_path_confirmed = 3;
}
namespace outcomes {
inline constexpr Member succeeded = 0, failed = 1, cancelled = 2;
}
namespace triggers {
inline constexpr Member user = 0, automatic = 1;
}

struct Operation {
  CapturedEvent start;
  std::int64_t started = 0;
  std::set<std::string> observed;  // ascending byte order, no duplicates
  std::optional<Release> expected;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// {"start":...,"started":...,"observed":[...],"expected":...}, compact, in this order.
std::string operation_text(const Operation& operation);
// Keys in any order, unknown ones skipped, a repeated one refused; "expected" may be missing.
common::Result<Operation> read_operation(std::string_view text);

common::Result<std::optional<Operation>> load_operation(QueueStore& store,
                                                        std::string_view operation_id);
// Writes the row, then pushes out the oldest row (by started, then id) when more than 256 remain.
common::Status save_operation(QueueStore& store, std::string_view operation_id,
                              const Operation& operation);

common::Status start_operation(QueueStore& store, const common::Uuid& operation_id, Member action,
                               Member trigger, const std::optional<Release>& expected,
                               std::string_view event_id, std::int64_t time, bool interactive);

common::Status advance_operation(QueueStore& store, const common::Uuid& operation_id,
                                 std::string_view event_id, std::int64_t time,
                                 std::optional<Member> stage, std::optional<Member> outcome,
                                 std::optional<Member> failure_category);

common::Status save_release(QueueStore& store, const Release& release);

// Stores a release_observed event when the running release is new, then completes the newest
// unfinished update operation that expected it.
common::Status observe_release(QueueStore& store, std::string_view event_id, std::int64_t time,
                               bool interactive);

}  // namespace ovrim::analytics
