/*
 * Turns events of the service host into journal records: each is created for its kind, given its
 * canonical code word and submitted.
 */
#include "service/service_events.hpp"

#include "common/error_codes.hpp"
#include "connection/journal/journal.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::service {

namespace journal = connection::journal;

// Called for its effect; the result is not used.
void start_service_journal() { journal::service_logs_dir(); }

void flush_service_journal() { (void)journal::flush_logs(); }

void record_health_failed(std::string_view code, std::optional<std::int64_t> value) {
  auto record = journal::new_service_event(journal::ServiceEventKind::healthFailed);
  record.code = std::string(common::canonical_error_code(code));
  record.value = value;
  journal::submit_service_event(std::move(record));
}

void record_process_stopped(const std::optional<std::string>& failure) {
  auto record = journal::new_service_event(journal::ServiceEventKind::processStopped);
  // A run that ended without a failure word leaves `code` as new_service_event set it.
  if (failure) record.code = std::string(common::canonical_error_code(*failure));
  journal::submit_service_event(std::move(record));
}

}  // namespace ovrim::service
