#pragma once
// The one form in which a journal line of any program enters a diagnostics bundle or the run
// journal's files. The normaliser builds a new object from known keys only, each value checked
// against its own rule, so free text (messages, paths, addresses, names) has no key to travel in.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ovrim::diagnostics {

// A JSON object whose members are in ascending byte order of their keys, with "schemaVersion" 2,
// "timestampMs" and "event" always present and no null values.
using LogRecord = common::json::Value;

inline constexpr std::uint64_t kRecordSchemaVersion = 2;
inline constexpr std::uint64_t kMaxLineOrColumn = 10'000'000;
inline constexpr std::size_t kMaxVersionBytes = 40;

// A record object, or an envelope whose "record" member is the record object and whose own
// members may supply identifiers, counters, "processId", "component" and "version". Nothing when
// the schema version is not the integer 1 or 2, the event is not a known name, or the time is not
// a non-negative integer.
std::optional<LogRecord> normalize_record(const common::json::Value& value);

// The record as one compact line, ending in "\n".
std::string record_line(const LogRecord& record);

}  // namespace ovrim::diagnostics
