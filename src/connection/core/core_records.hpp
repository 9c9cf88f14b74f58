#pragma once
// The journal records of one routing-core start, stamped with the start's operation and back-end
// attempt whichever task or thread makes them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::connection {

struct CoreRuntime;

struct CoreRecorder {
  std::function<void(journal::ServiceEvent)> submit;
  const common::Clock* clock = &common::SystemClock::instance();
  common::Uuid operation_id{};
  std::optional<journal::BackendContext> backend;

  journal::ServiceEvent event(journal::ServiceEventKind kind) const;
  void record(journal::ServiceEvent record) const;
  void record(journal::ServiceEventKind kind) const { record(event(kind)); }
  // A "nativeStage" record of a stage reached.
  void record_stage(std::string_view stage) const;
  // A "nativeStage" record of a failed stage: the code word, the Windows error as `value` and
  // `osCode` (-1 and none without one).
  void record_core_failure(std::string_view stage, std::optional<std::int64_t> error,
                           std::string_view code) const;
};

CoreRecorder make_recorder(const CoreRuntime& runtime, const common::Uuid& operation_id,
                           std::optional<journal::BackendContext> backend);

}  // namespace ovrim::connection
