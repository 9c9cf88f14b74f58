#pragma once
// The service journal as the setup verbs use it: opened on demand, fed records, flushed before
// the process ends.

#include <memory>

#include "connection/journal/service_event.hpp"

namespace ovrim::service {

class SetupJournal {
 public:
  virtual ~SetupJournal() = default;
  // Starts the journal in the protected service data folder; when that folder is missing or not
  // protected, records are silently not written.
  virtual void open() = 0;
  virtual void submit(connection::journal::ServiceEvent record) = 0;
  // Lets the journal write what it holds; waits at most 2 s.
  virtual void flush() = 0;
};

// The process's service journal.
std::shared_ptr<SetupJournal> process_setup_journal();

// A record of `kind` with the action "setup".
connection::journal::ServiceEvent setup_event(connection::journal::ServiceEventKind kind);

}  // namespace ovrim::service
