/*
 * Builds the stage records of the back end and passes each one on, setting the stage, any error
 * details and then the outcome before it is submitted. Failure and success share one submit path.
 */
#include "connection/wireguard_nt/nt_stage.hpp"

#include "common/error_codes.hpp"
#include "connection/journal/journal.hpp"

namespace ovrim::connection {

namespace {

void submit_record(const std::function<void(journal::ServiceEvent)>& submit,
                   journal::ServiceEvent record) {
  if (submit) {
    submit(std::move(record));
  } else {
    journal::submit_service_event(std::move(record));
  }
}

}  // namespace

std::string stage_failure(const std::function<void(journal::ServiceEvent)>& submit,
                          std::string_view stage, platform::Win32Error error,
                          std::string_view code) {
  auto record = journal::new_service_event(journal::ServiceEventKind::nativeStage);
  record.stage = std::string(journal::stage_name(stage));
  record.code = std::string(common::canonical_error_code(code));
  record.value = static_cast<std::int64_t>(error);
  // `value` above is set even for 0, so a missing `osCode` means that no system error was
  // involved.
  if (error != 0) record.osCode = static_cast<std::int32_t>(error);
  submit_record(submit, journal::set_event_outcome(std::move(record), "failed"));
  // The caller gets its own word back, even where the record holds the canonical replacement.
  return std::string(code);
}

void stage_success(const std::function<void(journal::ServiceEvent)>& submit,
                   std::string_view stage) {
  auto record = journal::new_service_event(journal::ServiceEventKind::nativeStage);
  record.stage = std::string(journal::stage_name(stage));
  submit_record(submit, journal::set_event_outcome(std::move(record), "succeeded"));
}

}  // namespace ovrim::connection
