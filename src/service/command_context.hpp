#pragma once
// What the connection and protection commands and their tasks use besides the shared state: the
// connection engine, the session and update questions, where journal records go, how the
// filtering engine is opened and where background tasks run.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connection/journal/service_event.hpp"
#include "connection/protection/protection.hpp"
#include "service/connection_engine.hpp"

namespace ovrim::service {

struct CommandContext {
  std::shared_ptr<ConnectionEngine> engine;
  // Whether a Windows session is active (connected and logged on).
  std::function<bool(std::uint32_t)> session_is_active;
  // The update gate: a code word when an update forbids connecting, else nothing.
  std::function<std::optional<std::string>()> check_update_gate;
  // Takes a finished journal record; never waits.
  std::function<void(connection::journal::ServiceEvent)> submit_event;
  std::function<connection::OpenedEngine()> open_filtering;
  // Where the connect, disconnect and follow-up tasks run.
  asio::any_io_executor executor;
};

// A context that sends records to the process's journal and opens the real filtering engine.
CommandContext default_command_context(std::shared_ptr<ConnectionEngine> engine,
                                       asio::any_io_executor executor,
                                       std::function<bool(std::uint32_t)> session_is_active);

}  // namespace ovrim::service
