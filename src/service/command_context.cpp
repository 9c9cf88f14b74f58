#include "service/command_context.hpp"

#include "connection/journal/journal.hpp"

namespace ovrim::service {

CommandContext default_command_context(std::shared_ptr<ConnectionEngine> engine,
                                       asio::any_io_executor executor,
                                       std::function<bool(std::uint32_t)> session_is_active) {
  CommandContext context;
  context.engine = std::move(engine);
  context.session_is_active = std::move(session_is_active);
  context.check_update_gate = [] { return std::optional<std::string>(); };
  context.submit_event = connection::journal::submit_service_event;
  context.open_filtering = connection::open_wfp_engine;
  context.executor = std::move(executor);
  return context;
}

}  // namespace ovrim::service
