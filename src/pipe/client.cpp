/*
 * Sends commands to the service over short-lived pipe connections and returns its replies, either
 * plainly or wrapped with a trace identifier. The wrapped way is tried for start, policy and stop
 * when a trace identifier is current. It relies on a cache, shared between requests, that ties a
 * service process id to whether that process accepts traced commands; an empty or outdated entry
 * is renewed by a status request first. Timed steps go through run_until, where an empty outcome
 * means the deadline passed and a filled one holds the step's own result.
 */
#include "pipe/client.hpp"

#include "pipe/connection.hpp"
#include "pipe/deadline.hpp"
#include "pipe/exchange.hpp"
#include "pipe/trace_context.hpp"

namespace ovrim::pipe {

// Named rather than anonymous: the public coroutines below hold it in their frames.
namespace client_detail {

// The process id may be empty: the request still goes on, but its answer is then not stored in the
// cache.
struct OpenedService {
  platform::PipeStream pipe;
  std::optional<std::uint32_t> process_id;
};

}  // namespace client_detail

namespace {

using client_detail::OpenedService;

// Open, owner check and the server's process id: the first steps of every request.
asio::awaitable<common::Result<OpenedService>> open_service(std::string_view pipe_name,
                                                            ClientTiming& timing) {
  auto pipe = co_await connect_pipe(pipe_name, timing);
  if (!pipe) co_return std::move(pipe).error();
  // Checked before exchange gets the pipe, so a refused owner ends the request without the command
  // being sent.
  if (auto owner = verify_service_owner(*pipe); !owner) co_return std::move(owner).error();
  const auto process_id = server_process_id(*pipe);
  co_return OpenedService{std::move(*pipe), process_id};
}

asio::awaitable<common::Result<ServiceAnswer>> open_and_exchange(std::string_view pipe_name,
                                                                 ClientTiming& timing,
                                                                 const Command& command) {
  auto opened = co_await open_service(pipe_name, timing);
  if (!opened) co_return std::move(opened).error();
  // Taken out before the pipe is moved on, so the answer names the process behind this very
  // connection.
  const auto process_id = opened->process_id;
  auto reply = co_await exchange(std::move(opened->pipe), command);
  if (!reply) co_return std::move(reply).error();
  co_return ServiceAnswer{std::move(*reply), process_id};
}

asio::awaitable<common::Result<Reply>> open_and_exchange_traced(std::string_view pipe_name,
                                                                ClientTiming& timing,
                                                                const common::Uuid& trace_id,
                                                                const Command& command) {
  auto opened = co_await open_service(pipe_name, timing);
  if (!opened) co_return std::move(opened).error();
  co_return co_await exchange_traced(std::move(opened->pipe), trace_id, command);
}

// Carries the same code as an unavailable service, so plain_road also drops the cache entry after
// a timeout.
common::Error deadline_passed() {
  return common::make_error(kServiceUnavailable, "the request's deadline passed");
}

bool takes_traced_road(const Command& command) {
  const auto v = command.variant();
  return v == CommandVariant::kStart || v == CommandVariant::kPolicy || v == CommandVariant::kStop;
}

}  // namespace

asio::awaitable<common::Result<ServiceAnswer>> ServiceClient::request_with_timeout(
    const Command& command, std::chrono::seconds seconds) {
  // The deadline is fixed before opening, so time spent waiting for a busy pipe counts against the
  // same allowance.
  const auto deadline = timing_.now() + seconds;
  auto answer =
      co_await run_until(timing_, deadline, open_and_exchange(pipe_name_, timing_, command));
  if (!answer) co_return deadline_passed();
  co_return std::move(*answer);
}

asio::awaitable<common::Result<Reply>> ServiceClient::send_command(const Command& command) {
  if (takes_traced_road(command)) {
    if (const auto trace_id = co_await current_trace_id()) {
      co_return co_await traced_road(command, *trace_id);
    }
  }
  co_return co_await plain_road(command);
}

asio::awaitable<common::Result<Reply>> ServiceClient::plain_road(const Command& command) {
  const auto seconds =
      command.variant() == CommandVariant::kSiteCheck ? kSiteCheckDeadline : kRequestDeadline;
  auto answer = co_await request_with_timeout(command, seconds);
  if (!answer) {
    if (answer.code() == kServiceUnavailable) cache_.forget();
    co_return std::move(answer).error();
  }
  // A status request sent the plain way also refreshes the cache, which can spare a later traced
  // command its own status request.
  if (command.variant() == CommandVariant::kStatus && answer->service_process_id) {
    cache_.store({*answer->service_process_id, answer->reply.supports_diagnostic_trace});
  }
  co_return std::move(answer->reply);
}

asio::awaitable<common::Result<Reply>> ServiceClient::traced_road(const Command& command,
                                                                  const common::Uuid& trace_id) {
  const auto known = cache_.get();
  if (!known) co_return co_await traced_unknown_service(command, trace_id);

  // First look: is the service that answered "status" still the one serving the pipe?
  auto opened = co_await run_until(timing_, timing_.now() + kTracedStepDeadline,
                                   open_service(pipe_name_, timing_));
  if (!opened) co_return deadline_passed();
  if (!*opened) {
    cache_.forget();
    co_return std::move(*opened).error();
  }
  // An empty process id compares as different too, so a service that cannot be identified is asked
  // for its status again.
  if ((*opened)->process_id != known->process_id) {
    cache_.forget();
    auto stale = std::move((*opened)->pipe);  // closed before the status request is sent
    stale.close();
    co_return co_await traced_unknown_service(command, trace_id);
  }

  // Known service: the command itself, on the same connection.
  auto pipe = std::move((*opened)->pipe);
  // Only the chosen branch is evaluated, so the pipe is moved exactly once.
  auto work = known->supports_diagnostic_trace ? exchange_traced(std::move(pipe), trace_id, command)
                                               : exchange(std::move(pipe), command);
  auto reply = co_await run_until(timing_, timing_.now() + kTracedStepDeadline, std::move(work));
  if (!reply) co_return deadline_passed();
  if (!*reply && reply->code() == kServiceUnavailable) cache_.forget();
  co_return std::move(*reply);
}

// Each step gets its own 5 s. A command that first finds a changed process can therefore take
// about 15 s: 5 to open and compare, 5 for the status and 5 for the command itself.
asio::awaitable<common::Result<Reply>> ServiceClient::traced_unknown_service(
    const Command& command, const common::Uuid& trace_id) {
  // Named before the await: GCC 12 may destroy a temporary of a co_await expression twice.
  const Command status_command{Status{}};
  auto status = co_await request_with_timeout(status_command, kTracedStepDeadline);
  // A failed status request is not reported; the plain attempt that follows decides what the
  // caller sees.
  if (!status) co_return co_await plain_road(command);
  if (status->service_process_id) {
    cache_.store({*status->service_process_id, status->reply.supports_diagnostic_trace});
  }
  if (!status->reply.supports_diagnostic_trace) co_return co_await plain_road(command);
  auto reply = co_await run_until(timing_, timing_.now() + kTracedStepDeadline,
                                  open_and_exchange_traced(pipe_name_, timing_, trace_id, command));
  if (!reply) co_return deadline_passed();
  co_return std::move(*reply);
}

asio::awaitable<common::Result<Reply>> send_command(const Command& command) {
  // The client lives in this coroutine's frame until the reply is in. The command is held by
  // reference, so the caller must keep it alive just as long.
  ServiceClient client(std::string(kServicePipeName), runtime_timing(), process_trace_support());
  co_return co_await client.send_command(command);
}

}  // namespace ovrim::pipe
