#pragma once
// The handlers of the connection commands. Each checks, changes the status under the state lock
// and answers; the work that outlives the request runs in tasks the handler starts and never
// waits for.

#include <memory>

#include "service/connection_tasks.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// "start": the checks in order (routing policy version, profile, key, protocol mode, VLESS
// profile, update gate, owner and session), then a new generation, "connecting" and the connect
// task.
DispatchResult handle_start(pipe::Start start, const Requester& requester,
                            const std::shared_ptr<ServiceState>& state, const Context& context);

// Whether the Windows session `session` is active, as the context tells.
bool session_active(const CommandContext& context, std::uint32_t session);

// Puts the handlers of "start", "stop" and "disconnectProtected" into `table`, together with the
// session question the ownership rule asks, and the session-protection handlers.
void install_connection_handlers(HandlerTable& table, Context context);

}  // namespace ovrim::service
