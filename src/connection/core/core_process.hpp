#pragma once
// The service's side of the routing core's process contract: the child's environment and start
// inside the job, the configuration frame, and the wait for "ready".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "common/wipe.hpp"
#include "connection/config/profile_checks.hpp"
#include "connection/core/core_child.hpp"
#include "connection/core/core_records.hpp"
#include "platform/process/child_process.hpp"

namespace ovrim::connection {

struct CoreRuntime;

inline constexpr std::string_view kSplitGuardVariable = "OVRIM_SPLIT_GUARD";
inline constexpr std::string_view kHandshakeClockVariable = "OVRIM_HANDSHAKE_CLOCK";
inline constexpr std::string_view kHandshakeSeedVariable = "OVRIM_HANDSHAKE_SEED";

struct SpawnRequest {
  std::filesystem::path core_program;
  std::filesystem::path working_folder;
  std::optional<common::SecretString> split_guard_value;
  std::optional<std::filesystem::path> handshake_clock_path;
  std::uint64_t seed = 0;
  platform::KillOnCloseJob job;
};

// The changes to the service's environment for the child, in order. Moves the split-guard value
// out of the request.
platform::EnvironmentChanges core_environment(SpawnRequest& request);

// Starts the core in the request's job (blocking). On failure the failure is recorded, the job is
// closed and the code is "installationCorrupt" or "routingFailed".
common::Result<std::unique_ptr<CoreChild>> spawn_routing_core(SpawnRequest request,
                                                              const CoreRecorder& recorder);

// Writes the 4-byte little-endian length and the bytes on the core's standard input; the pipe
// stays open. "routingFailed" (recorded) when a write fails.
asio::awaitable<common::Status> write_config_frame(std::shared_ptr<platform::PipeEnd> input,
                                                   std::shared_ptr<common::SecretBytes> bytes,
                                                   CoreRecorder recorder);

// Reads status lines until "ready", a failure, the end of the output or the time limit; a failure
// is recorded (and the process's exit, when it has already ended).
asio::awaitable<common::Status> await_readiness(const CoreRuntime& runtime, CoreChild& child,
                                                CoreRecorder recorder);

}  // namespace ovrim::connection
