#pragma once
// What the connection and protection commands and their tasks use besides the shared state: the
// connection engine, the session and update questions, where journal records go, how the
// filtering engine is opened and where background tasks run.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connection/journal/service_event.hpp"
#include "connection/protection/protection.hpp"
#include "service/connection_engine.hpp"
#include "service/timers.hpp"

namespace ovrim::service {

struct CommandContext {
  std::shared_ptr<ConnectionEngine> engine;
  // Whether a Windows session is active (connected and logged on).
  std::function<bool(std::uint32_t)> session_is_active;
  // The update gate: a code word when the update state forbids connecting, else nothing.
  std::function<std::optional<std::string>(UpdateState&)> check_update_gate;
  // Takes a finished journal record; never waits.
  std::function<void(connection::journal::ServiceEvent)> submit_event;
  std::function<connection::OpenedEngine()> open_filtering;
  // Where the connect, disconnect and follow-up tasks run.
  asio::any_io_executor executor;
  // Where blocking work runs (filtering transactions, rule files, journal reads), off the
  // runtime's workers.
  asio::any_io_executor blocking;
  // The clock and timers of every wait and schedule the handlers, tasks and the poll keep.
  Timers* timers = &runtime_timers();
  // The service data folder, and the check that a folder is protected.
  std::function<common::Result<std::filesystem::path>()> service_data_dir;
  // The installation folder, which holds the routing core's program.
  std::function<common::Result<std::filesystem::path>()> install_dir;
  std::function<common::Status(const std::filesystem::path&)> verify_protected;
};

// The running service's context: the system's session query and filtering engine, the update
// gate, the process's journal and product folders, the runtime's timers.
CommandContext default_command_context(std::shared_ptr<ConnectionEngine> engine,
                                       asio::any_io_executor executor,
                                       asio::any_io_executor blocking);

}  // namespace ovrim::service
