#pragma once
// The running routing core as the rule-file update and the service's status poll see it. The core
// start fills this record when it assembles its session and keeps it there for the session's
// life; the poll and the "policy" command reach the core only through it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/wipe.hpp"

namespace ovrim::platform::http {
class HttpClient;
}

namespace ovrim::connection {

// The answer to a non-waiting question about the routing-core process.
struct CoreExitQuery {
  enum class State : std::uint8_t { kRunning, kExited, kQueryFailed };
  State state = State::kRunning;
  // kExited: the exit code; kQueryFailed: the system's error number, or -1 when it gave none.
  std::int64_t value = 0;
};

struct CoreChildExit {
  // Asks the system, without waiting, whether the process has ended (the child-process seam).
  std::function<CoreExitQuery()> query;
  // Set once the process has been seen ended; later checks report it without asking again.
  std::optional<std::int64_t> exit_code;
};

// What a caller needs to talk to the routing core's controller without holding the session.
struct ControllerAccess {
  common::SecretString secret;
  std::shared_ptr<const platform::http::HttpClient> client;  // the session's controller client
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint16_t port = 0;
};

struct RunningCore {
  CoreChildExit child;
  // Records a "routingExited" event carrying `value` in the service journal, with the session's
  // operation and back-end context. Must not wait or fail.
  std::function<void(std::int64_t value)> record_exited;
  std::filesystem::path routing_folder;
  ControllerAccess controller;
};

// True while the routing-core process runs. Every call that finds it ended (or cannot tell)
// records one "routingExited" event: the exit code, or the query's error number, as its value.
// The caller holds the session, so calls never overlap.
bool check_core_exit(RunningCore& core);

// A copy of the controller secret and port, with new shared references to the session's client
// and stop flag.
ControllerAccess policy_snapshot(const RunningCore& core);

}  // namespace ovrim::connection
