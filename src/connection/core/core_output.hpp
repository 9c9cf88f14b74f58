#pragma once
// The readers that run beside a started routing core: its error output turned into at most 8
// journal records with a code word, and after "ready" its "diag" evidence lines.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "connection/core/core_records.hpp"
#include "connection/core/pipe_stream.hpp"

namespace ovrim::connection {

inline constexpr std::size_t kErrorLineBytes = 4096;
inline constexpr std::size_t kErrorReadBytes = 1024;
inline constexpr unsigned kErrorLinesRecorded = 8;

// Runs until the error output ends; never fails.
asio::awaitable<void> read_core_error_output(std::shared_ptr<PipeStream> error_output,
                                             CoreRecorder recorder);

// What the evidence reader stamps on its records.
struct CoreContext {
  std::optional<std::uint32_t> process_id;
  CoreRecorder recorder;  // the start's operation and back-end attempt
};

// Runs until the standard output ends; ends with exactly one "coreEvidenceEnd" record.
asio::awaitable<void> read_core_evidence(std::shared_ptr<PipeStream> output, CoreContext context);

// One "tunnelDiagnostic" record of the core's evidence.
void record_core_evidence(const CoreContext& context, std::string_view stage, std::int32_t code,
                          std::int64_t value);

}  // namespace ovrim::connection
