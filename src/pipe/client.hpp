#pragma once
// The service-pipe client: every request of the desktop host and the command-line client goes
// through `send_command`. One request is one connection: open (waiting a little while the pipe is
// busy), check that LocalSystem owns the pipe, one frame out, one frame in, close; 5 s for the
// whole request, 15 s for "siteCheck".
//
// "start", "policy" and "stop" sent while a host request is being served (see trace_context.hpp)
// travel wrapped in "traced" with that request's trace identifier, but only to a service that said
// in its last "status" reply that it accepts traced commands. What the service said is kept per
// service process in the trace-support cache.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "pipe/client_timing.hpp"
#include "pipe/command.hpp"
#include "pipe/reply.hpp"
#include "pipe/trace_support.hpp"

namespace ovrim::pipe {

inline constexpr std::chrono::seconds kRequestDeadline{5};
inline constexpr std::chrono::seconds kSiteCheckDeadline{15};
// Each step of the traced road has a deadline of its own.
inline constexpr std::chrono::seconds kTracedStepDeadline{5};

struct ServiceAnswer {
  Reply reply;
  std::optional<std::uint32_t> service_process_id;
};

class ServiceClient {
 public:
  ServiceClient(std::string pipe_name, ClientTiming& timing, TraceSupportCache& cache)
      : pipe_name_(std::move(pipe_name)), timing_(timing), cache_(cache) {}

  // The service's reply as read, whatever its error field says, or the client's code word.
  asio::awaitable<common::Result<Reply>> send_command(const Command& command);

  // Open, owner check, server process id and exchange, all under one deadline of `seconds`.
  asio::awaitable<common::Result<ServiceAnswer>> request_with_timeout(const Command& command,
                                                                      std::chrono::seconds seconds);

 private:
  asio::awaitable<common::Result<Reply>> plain_road(const Command& command);
  asio::awaitable<common::Result<Reply>> traced_road(const Command& command,
                                                     const common::Uuid& trace_id);
  asio::awaitable<common::Result<Reply>> traced_unknown_service(const Command& command,
                                                                const common::Uuid& trace_id);

  std::string pipe_name_;
  ClientTiming& timing_;
  TraceSupportCache& cache_;
};

// `ServiceClient::send_command` on the service pipe "\\.\pipe\OvrimVPN.v1" with the runtime's
// timers and this process's trace-support cache.
asio::awaitable<common::Result<Reply>> send_command(const Command& command);

}  // namespace ovrim::pipe
