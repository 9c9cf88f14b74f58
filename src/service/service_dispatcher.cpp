/*
 * Builds the table of command handlers for this build from four groups, which share one command
 * context.
 */
#include "service/service_dispatcher.hpp"

#include "service/connection_commands.hpp"
#include "service/policy_command.hpp"
#include "service/site_check.hpp"
#include "service/update_commands.hpp"

namespace ovrim::service {

void install_service_handlers(HandlerTable& table, std::shared_ptr<const CommandContext> context) {
  install_connection_handlers(table, context);
  install_policy_handlers(table, context);
  install_site_and_journal_handlers(table, context);
  // Besides the context, the update group needs its own dependencies; a fresh default set is made
  // on each call and shared as const.
  install_update_handlers(table, context,
                          std::make_shared<const UpdateCommandDeps>(default_update_command_deps()));
}

std::shared_ptr<HandlerTable> make_service_dispatcher(
    std::shared_ptr<const CommandContext> context) {
  auto table = std::make_shared<HandlerTable>();
  install_service_handlers(*table, std::move(context));
  return table;
}

}  // namespace ovrim::service
