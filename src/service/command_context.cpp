/*
 * Binds the command handlers and their tasks to the real system: session query, update gate,
 * journal, filtering engine and product folders all become callables in one context. The caller
 * supplies the engine and both executors, while the timers keep the default they have in the
 * struct.
 */
#include "service/command_context.hpp"

#include "connection/journal/journal.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "service/caller_check.hpp"
#include "service/update_gate.hpp"

namespace ovrim::service {

CommandContext default_command_context(std::shared_ptr<ConnectionEngine> engine,
                                       asio::any_io_executor executor,
                                       asio::any_io_executor blocking) {
  CommandContext context;
  context.engine = std::move(engine);
  context.session_is_active = [](std::uint32_t session) { return session_is_active(session); };
  context.check_update_gate = check_update_gate;
  context.submit_event = connection::journal::submit_service_event;
  context.open_filtering = connection::open_wfp_engine;
  context.executor = std::move(executor);
  context.blocking = std::move(blocking);
  // The folder lookups are stored, not run, so a lookup that fails does so when it is called.
  context.service_data_dir = platform::service_data_dir;
  context.install_dir = platform::install_dir;
  context.verify_protected = platform::verify_protected_path;
  return context;
}

}  // namespace ovrim::service
