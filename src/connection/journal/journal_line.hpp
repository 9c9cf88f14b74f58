#pragma once
// The text of one journal line: a compact JSON object whose keys, and those of the record object
// inside it, are written in ascending byte order.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::connection::journal {

// The program version every line carries.
inline constexpr std::string_view kJournalProgramVersion = OVRIM_VERSION;

// What the writer adds around a record.
struct LineContext {
  std::string_view component;   // "service", "client" or "unknown"
  std::uint64_t elapsedMs = 0;  // since the writer started
  std::uint32_t processID = 0;
  std::uint64_t sequence = 0;  // from 1
  common::Uuid session;
};

// The line's JSON object without the line feed. Closed vocabularies are enforced on the way out:
// `code` is written as "unknown" unless canonical; `stage`, `outcome` and `backend` as "unknown"
// unless they are words of their vocabularies.
std::string format_journal_line(const ServiceEvent& record, const LineContext& context);

}  // namespace ovrim::connection::journal
