#pragma once
// The handlers of the connection and session-protection commands. Each checks, changes the
// status under the state lock and answers; the work that outlives the request runs in tasks the
// handler starts and never waits for.

#include <memory>

#include "service/connection_tasks.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// "start": the checks in order (routing policy version, profile, key, protocol mode, VLESS
// profile, update gate, owner and session), then a new generation, "connecting" and the connect
// task.
DispatchResult handle_start(pipe::Start start, const Requester& requester,
                            const std::shared_ptr<ServiceState>& state, const Context& context);

// "armProtection": the caller's session active and admitted, then the armed set in one
// transaction; the caller becomes the owner.
DispatchResult handle_arm_protection(const Requester& requester, ServiceState& state,
                                     const CommandContext& context);

// Puts the handlers of "start", "stop", "disconnectProtected" and "armProtection" into `table`,
// together with the session question the ownership rule asks.
void install_connection_handlers(HandlerTable& table, Context context);

}  // namespace ovrim::service
