#pragma once
// The follow-up work of "disarmProtection". It runs as tasks of its own, apart from the command,
// and obeys the connection generation as the connect and disconnect tasks do.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "service/connection_tasks.hpp"

namespace ovrim::service {

// With the engine-session lock held: stops the engine session; a code word goes to
// fail_connection, success finishes the disconnection of `g` while `g` is still current.
asio::awaitable<void> stop_and_finish(ServiceState& state, const CommandContext& context,
                                      std::uint64_t g);

// After a disarm that interrupted a connection with an engine session running: takes the
// engine-session lock and, while `g` is current, stops the session and finishes the
// disconnection.
asio::awaitable<void> disarm_stop_task(std::uint64_t g, std::shared_ptr<ServiceState> state,
                                       Context context);

// After a disarm that lifted the filters without the engine-session lock: once the lock comes and
// while `g` is current, finishes the interrupted disconnection (`interrupted`) or has the running
// session drop its own protection filters (outcome ignored). Then, current or not, removes what
// is left of the armed set unless protection was armed again meanwhile (failures ignored).
asio::awaitable<void> deferred_disarm_task(std::uint64_t g, std::shared_ptr<ServiceState> state,
                                           Context context, bool interrupted);

}  // namespace ovrim::service
