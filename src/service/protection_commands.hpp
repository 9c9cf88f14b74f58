#pragma once
// The session-protection commands. "armProtection" puts the block of all traffic but loopback in
// place and makes the caller the owner; "disarmProtection" lifts it again and takes down the
// connection or disconnection it interrupts. The filtering transactions, and the locked sections
// that hold them, run on the blocking pool.

#include <asio/awaitable.hpp>

#include <memory>

#include "service/connection_tasks.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// The caller's session active and admitted, then the armed set in one transaction; the caller
// becomes the owner. "protectionUnavailable" when the set cannot be armed.
asio::awaitable<DispatchResult> handle_arm_protection(Requester requester,
                                                      std::shared_ptr<ServiceState> state,
                                                      Context context);

// The caller's session active and admitted; a new generation, "disconnecting" when a connection
// or disconnection is interrupted; then the session's own filters and the armed set removed, under
// the engine-session lock when it comes within 500 ms, else without it and a follow-up task
// finishes. "cleanupFailed" when a removal fails.
asio::awaitable<DispatchResult> handle_disarm_protection(Requester requester,
                                                         std::shared_ptr<ServiceState> state,
                                                         Context context);

// Puts the handlers of "armProtection" and "disarmProtection" into `table`.
void install_protection_handlers(HandlerTable& table, Context context);

}  // namespace ovrim::service
