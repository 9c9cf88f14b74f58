#pragma once
// The service host's own records in the service journal, and the journal's start and flush.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrim::service {

// Starts the service journal in the service data folder's "logs" folder, unless it already runs
// or the folder is missing or not protected (then later records are not written).
void start_service_journal();

// Lets the journal write out what it holds; waits at most 2 s.
void flush_service_journal();

// "healthFailed" with the code word (recorded as "unknown" unless it is canonical) and, when
// given, the value.
void record_health_failed(std::string_view code, std::optional<std::int64_t> value);

// "processStopped", with the failure word's code when the run ended with one.
void record_process_stopped(const std::optional<std::string>& failure);

}  // namespace ovrim::service
