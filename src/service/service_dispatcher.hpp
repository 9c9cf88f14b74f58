#pragma once
// The handler table of the running service: every command that this build answers.

#include <memory>

#include "service/command_context.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// Puts every handler of this build into `table`.
void install_service_handlers(HandlerTable& table, std::shared_ptr<const CommandContext> context);

std::shared_ptr<HandlerTable> make_service_dispatcher(
    std::shared_ptr<const CommandContext> context);

}  // namespace ovrim::service
