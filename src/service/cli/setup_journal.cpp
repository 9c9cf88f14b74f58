/*
 * Passes the setup verbs' journal calls on to the process-wide journal; the adapter holds no
 * state, so several of them feed the same journal.
 */
#include "service/cli/setup_journal.hpp"

#include "connection/journal/journal.hpp"

namespace ovrim::service {

namespace {

class ProcessSetupJournal final : public SetupJournal {
 public:
  // Asking for the logs folder is what starts the journal.
  void open() override { connection::journal::service_logs_dir(); }
  void submit(connection::journal::ServiceEvent record) override {
    connection::journal::submit_service_event(std::move(record));
  }
  // A failed flush is ignored and does not change the verb's outcome.
  void flush() override { (void)connection::journal::flush_logs(); }
};

}  // namespace

std::shared_ptr<SetupJournal> process_setup_journal() {
  return std::make_shared<ProcessSetupJournal>();
}

connection::journal::ServiceEvent setup_event(connection::journal::ServiceEventKind kind) {
  auto record = connection::journal::new_service_event(kind);
  record.action = "setup";
  return record;
}

}  // namespace ovrim::service
