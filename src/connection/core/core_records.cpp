/*
 * Builds the journal events of a routing-core start and passes them on. The recording methods
 * begin with event(), which stamps the clock's time source, operation and back end, then finish in
 * record(), which prefers the recorder's own submit function and otherwise uses the journal's.
 */
#include "connection/core/core_records.hpp"

#include "common/error_codes.hpp"
#include "connection/core/core_session.hpp"
#include "connection/journal/journal.hpp"

namespace ovrim::connection {

using journal::ServiceEventKind;

journal::ServiceEvent CoreRecorder::event(ServiceEventKind kind) const {
  auto e = journal::new_service_event(kind, *clock);
  e.operationId = operation_id;
  return journal::tag_event_backend(std::move(e), backend);
}

void CoreRecorder::record(journal::ServiceEvent record) const {
  if (submit) {
    submit(std::move(record));
  } else {
    journal::submit_service_event(std::move(record));
  }
}

void CoreRecorder::record_stage(std::string_view stage) const {
  auto e = event(ServiceEventKind::nativeStage);
  e.stage = std::string(journal::stage_name(stage));
  record(std::move(e));
}

void CoreRecorder::record_core_failure(std::string_view stage, std::optional<std::int64_t> error,
                                       std::string_view code) const {
  auto e = event(ServiceEventKind::nativeStage);
  e.stage = std::string(journal::stage_name(stage));
  e.code = std::string(common::canonical_error_code(code));
  e = journal::set_event_outcome(std::move(e), "failed");
  // Keeps the full 64-bit number, while osCode below holds 32 bits.
  e.value = error.value_or(-1);
  if (error) e.osCode = static_cast<std::int32_t>(*error);
  record(std::move(e));
}

CoreRecorder make_recorder(const CoreRuntime& runtime, const common::Uuid& operation_id,
                           std::optional<journal::BackendContext> backend) {
  CoreRecorder r;
  r.submit = runtime.submit;
  // Just the pointer is copied, so the clock must outlive each copy of the recorder, including
  // those held by readers that run on after the start.
  r.clock = runtime.clock;
  r.operation_id = operation_id;
  r.backend = std::move(backend);
  return r;
}

}  // namespace ovrim::connection
