#pragma once
// The background work of the connection commands. Several tasks may exist at once; the
// connection generation keeps them apart: a task writes its outcome only while the generation it
// was started with is still the current one, and a superseded task ends without a trace in the
// status or the journal.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "service/command_context.hpp"
#include "service/start_data.hpp"

namespace ovrim::service {

using Context = std::shared_ptr<const CommandContext>;

#ifdef _WIN32
inline constexpr std::string_view kRoutingCoreProgramFile = "velmora.exe";
#else
inline constexpr std::string_view kRoutingCoreProgramFile = "velmora";
#endif

// The "routing" folder of the service data folder and the routing core's program in the
// installation folder; the code word of whichever folder cannot be found.
common::Result<EnginePaths> resolve_engine_paths(const CommandContext& context);

// A "stateChanged" record with `phase`, the generation `g` and the back-end name, if any.
connection::journal::ServiceEvent state_change_record(
    std::string_view phase, std::uint64_t g, std::optional<std::string> backend = std::nullopt);

// Submits a "stateChanged" record with `phase` and the generation `g`; the caller holds the state
// lock. "connected" goes through the journal's phase words, the other phases are written as
// they are.
void record_state_change(const CommandContext& context, std::string_view phase, std::uint64_t g,
                         std::optional<std::string> backend = std::nullopt);

// Reports a failed connection of generation `g`: "cleanupFailed" sets the clean-up-failed flag
// whatever `g`; while `g` is current the status goes to "disconnected" with `code` as its error
// and a "failed" record is submitted.
void fail_connection(ServiceState& state, const CommandContext& context, std::uint64_t g,
                     std::string_view code);

// Under the state lock, for generation `g`: records "disconnecting" and moves the status there,
// with the fields of a connection and the error cleared.
void begin_disconnect(ServiceState& state, const CommandContext& context, std::uint64_t g);

// Under the state lock: a disconnection of generation `g` has completed. Records "disconnected",
// clears the error and lets the owner go unless protection is armed.
void finish_disconnect(ServiceState& state, const CommandContext& context, std::uint64_t g);

// "stop" (false) and "disconnectProtected" (true): a new generation, "disconnecting" at once, and
// a disconnect task to finish.
void handle_stop(const std::shared_ptr<ServiceState>& state, const Context& context,
                 bool disconnect_protected);

asio::awaitable<void> connect_task(std::shared_ptr<StartData> start,
                                   std::shared_ptr<ServiceState> state, Context context,
                                   std::uint64_t g);

asio::awaitable<void> disconnect_task(std::uint64_t g, std::shared_ptr<ServiceState> state,
                                      Context context, bool disconnect_protected);

}  // namespace ovrim::service
