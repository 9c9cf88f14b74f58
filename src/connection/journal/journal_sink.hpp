#pragma once
// What the journal's writer thread hands its records to.

#include <cstdint>

#include "common/result.hpp"
#include "connection/journal/service_event.hpp"

namespace ovrim::connection::journal {

class JournalSink {
 public:
  virtual ~JournalSink() = default;
  // Runs once on the writer thread before the first message.
  virtual void begin() = 0;
  // Writes one record; `now_ms` is the wall clock when the writer took the message. A failure
  // means the record is lost (the writer counts it).
  virtual common::Status write(const ServiceEvent& record, std::uint64_t now_ms) = 0;
  // Called after a quiet interval without messages.
  virtual void idle(std::uint64_t now_ms) = 0;
  // Runs once on the writer thread when the queue has closed and drained.
  virtual void end() = 0;
};

}  // namespace ovrim::connection::journal
