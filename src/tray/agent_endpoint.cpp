/*
 * Answers requests from local clients over a named pipe that belongs to the current user.
 * run_agent_endpoint creates the first pipe instance and starts the accept loop, which hands each
 * client to a coroutine of its own; that one reads a single frame, asks the shared controller,
 * writes the reply and closes. A fixed number of slots limits the clients served at once. Failures
 * that may pass are retried inside the loop, others end it and lead to a restart after a growing
 * delay. The slot count has no lock, so the executor must not run these coroutines in parallel.
 */
#include "tray/agent_endpoint.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "cli/agent_pipe.hpp"
#include "pipe/deadline.hpp"
#include "platform/process_user.hpp"
#include "tray/agent_request.hpp"

namespace ovrim::tray {

using cli::AgentReply;
namespace json = common::json;

// A counting semaphore for coroutines. Slots share ownership of it, so it outlives the accept loop
// while connections are still being served.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  ConnectionSlots(const asio::any_io_executor& executor, std::size_t count)
      : available_(count), signal_(executor) {}

  // Waits until a slot is free and takes it.
  asio::awaitable<ConnectionSlot> acquire() {
    // Checked again after each wake-up, because cancelling wakes every waiter while only one slot
    // may be free.
    while (available_ == 0) {
      // The timer never expires by itself; only its cancellation by give_back ends the wait. The
      // tuple form delivers that as a value instead of an exception.
      signal_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await signal_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    --available_;
    co_return ConnectionSlot(shared_from_this());
  }

  void give_back() {
    ++available_;
    // With nobody waiting this does nothing, but the raised count lets the next acquire pass at
    // once.
    signal_.cancel();
  }

 private:
  std::size_t available_;
  asio::steady_timer signal_;
};

// A slot that was moved from, or never taken, has no owner, so each taken slot is returned exactly
// once.
ConnectionSlot::~ConnectionSlot() {
  if (owner_) owner_->give_back();
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  // Without this check, assigning a slot to itself would give it back and still keep it.
  if (this != &other) {
    if (owner_) owner_->give_back();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

namespace {

using Instance = std::unique_ptr<platform::PipeInstance>;

std::string failure_text(const platform::PipeCreateFailure& failure) { return failure.text; }

// One wait for a client on the listening instance.
asio::awaitable<platform::PipeWaitOutcome> wait_for_client(platform::PipeInstance& instance) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(platform::PipeWaitOutcome)>(
      [&instance](auto handler) {
        // The handler can be moved but not copied; holding it through a shared pointer makes the
        // callback copyable. It is moved out when called, so the callback may fire only once.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        instance.wait_for_client(
            [shared](platform::PipeWaitOutcome outcome) { std::move (*shared)(outcome); });
      },
      asio::use_awaitable);
}

}  // namespace

// Named rather than anonymous: a public coroutine holds it in its frame.
namespace agent_endpoint_detail {

// Borrows the dependencies from the frame of run_agent_endpoint, which waits for the accept loop
// and so outlives this.
struct LoopContext {
  AgentEndpointDeps& deps;
  std::shared_ptr<AgentController> controller;
  std::string sid;
};

}  // namespace agent_endpoint_detail

namespace {

using agent_endpoint_detail::LoopContext;

// Counts a transient failure; the third and later in a row leave a line and a pause.
asio::awaitable<void> after_transient(LoopContext& context, std::uint32_t& counter,
                                      std::string_view text) {
  // Stops at the maximum: wrapping to zero would make a long series of failures silent again.
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
  if (counter <= kSilentTransientFailures) co_return;
  std::string line(kTransientLine);
  line.append(std::to_string(counter)).append("): ").append(text) += '\n';
  context.deps.write_error(line);
  co_await context.deps.timing->pause(transient_pause(counter));
}

// The accept loop on the first instance; it ends only with a failure, whose text it gives.
asio::awaitable<std::string> accept_loop(LoopContext& context, Instance current) {
  const auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<ConnectionSlots>(executor, kAgentConnectionSlots);
  std::uint32_t counter = 0;
  for (;;) {
    // Taken before waiting for a client, so when all slots are busy no further connection is
    // picked up.
    ConnectionSlot slot = co_await slots->acquire();
    const platform::PipeWaitOutcome outcome = co_await wait_for_client(*current);
    if (outcome == 0) {
      // The successor is made before the connected instance is given away, so the pipe name does
      // not vanish between two clients.
      auto next = context.deps.pipes->create(executor, context.sid, false);
      if (auto* failure = std::get_if<platform::PipeCreateFailure>(&next)) {
        // The connected instance stays the listening one; the next round finds its client.
        slot = ConnectionSlot();
        if (!context.deps.pipes->is_transient(failure->os_error)) co_return failure_text(*failure);
        co_await after_transient(context, counter, failure->text);
        continue;
      }
      platform::PipeStream stream = current->take_client();
      current = std::move(std::get<Instance>(next));
      // Only failures in a row count; one served client starts the count afresh.
      counter = 0;
      // Runs on its own, so a slow client does not hold up the next. The slot goes with it and
      // comes back when it ends.
      asio::co_spawn(executor,
                     serve_agent_connection(std::move(stream), context.controller, std::move(slot),
                                            *context.deps.timing),
                     asio::detached);
      continue;
    }
    // The instance that failed is replaced when a new one can be made, else kept.
    auto replacement = context.deps.pipes->create(executor, context.sid, false);
    if (auto* made = std::get_if<Instance>(&replacement)) {
      current->close();
      current = std::move(*made);
    }
    // Returned before the pause, so that waiting does not occupy a slot.
    slot = ConnectionSlot();
    const std::string text = "connect failed, error " + std::to_string(outcome);
    if (!context.deps.pipes->is_transient(outcome)) co_return text;
    co_await after_transient(context, counter, text);
  }
}

asio::awaitable<AgentReply> reply_for(platform::PipeStream& stream, AgentController& controller,
                                      pipe::ClientTiming& timing, pipe::ClientTiming::Time start) {
  // The time runs from the start of the connection. Both layers must hold a value: the outer one
  // for finishing in time, the inner one for a readable frame.
  auto frame =
      co_await pipe::run_until(timing, start + kAgentFrameDeadline, cli::read_agent_frame(stream));
  if (!frame || !*frame) co_return cli::failure_result(kInvalidRequest, json::Value());
  auto request = read_request(**frame);
  if (!request) co_return cli::failure_result(kInvalidRequest, json::Value());
  // The controller's answer is not under the frame deadline.
  co_return co_await controller.answer(*request);
}

bool exiting(const AgentEndpointDeps& deps) {
  return deps.app_exiting != nullptr && deps.app_exiting->load();
}

class PlatformAgentPipes final : public AgentPipes {
 public:
  common::Result<std::string> user_sid() override {
    auto sid = platform::process_user_sid();
    if (!sid) return common::make_error("untrusted_local_endpoint", "no user SID");
    std::string text;
    for (const char16_t unit : *sid) {
      // Checked before narrowing, which drops the high byte: 0x0153 would turn into 0x53, a plain
      // S, and give a different SID.
      if (unit > 0x7F) return common::make_error("untrusted_local_endpoint", "SID not ASCII");
      text.push_back(static_cast<char>(unit));
    }
    return text;
  }
  platform::UserPipeInstance create(const asio::any_io_executor& executor, std::string_view sid,
                                    bool first) override {
    return platform::create_user_pipe_instance(executor, cli::agent_pipe_name(sid), sid, first);
  }
  bool is_transient(platform::PipeWaitOutcome outcome) override {
    return platform::is_transient_wait_failure(outcome);
  }
};

}  // namespace

std::chrono::seconds next_restart_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, std::chrono::seconds(kMaxRestartDelay));
}

std::chrono::milliseconds transient_pause(std::uint32_t count) {
  // Also keeps the subtraction below from wrapping for counts under 3.
  if (count <= kSilentTransientFailures) return std::chrono::milliseconds(0);
  // Count 3 waits the base pause, 4 twice and 5 four times as long, until the cap on doublings
  // holds it steady.
  return kTransientPause * (1u << std::min(count - 3, kMaxTransientDoublings));
}

std::shared_ptr<AgentPipes> platform_agent_pipes() {
  return std::make_shared<PlatformAgentPipes>();
}

asio::awaitable<void> serve_agent_connection(platform::PipeStream stream,
                                             std::shared_ptr<AgentController> controller,
                                             ConnectionSlot slot, pipe::ClientTiming& timing) {
  const auto start = timing.now();
  const AgentReply reply = co_await reply_for(stream, *controller, timing, start);
  const std::string text = write_reply(reply);
  // A reply that is empty or too long for a frame is not sent; the client just sees the pipe
  // close. The write gets a new deadline, since the answer may have used up the first.
  if (!text.empty() && text.size() <= cli::kMaxAgentFrame) {
    (void)co_await pipe::run_until(timing, timing.now() + kAgentFrameDeadline,
                                   cli::write_agent_frame(stream, text));
  }
  asio::error_code ignored;
  stream.close(ignored);
  (void)slot;
}

asio::awaitable<void> run_agent_endpoint(AgentEndpointDeps deps) {
  const auto executor = co_await asio::this_coro::executor;
  // Made once, outside the loop, so its state survives restarts of the pipe.
  auto controller = std::make_shared<AgentController>(executor, deps.host, *deps.timing);
  if (deps.on_controller) deps.on_controller(controller);
  std::chrono::seconds delay = kFirstRestartDelay;
  for (;;) {
    if (exiting(deps)) co_return;
    auto sid = deps.pipes->user_sid();
    // A missing SID becomes an access failure, so it is reported below like any other and ends the
    // endpoint.
    platform::UserPipeInstance first =
        sid ? deps.pipes->create(executor, *sid, true)
            : platform::UserPipeInstance(platform::PipeCreateFailure{
                  platform::PipeCreateFault::kAccessDenied, "untrusted_local_endpoint"});
    if (auto* failure = std::get_if<platform::PipeCreateFailure>(&first)) {
      if (exiting(deps)) co_return;
      deps.write_error(std::string(kUnavailableLine).append(failure->text) + '\n');
      // Only the unspecific fault is worth another try; the others end the endpoint for good.
      if (failure->fault != platform::PipeCreateFault::kOther) co_return;
    } else {
      // A pipe that came up resets the delay, so the next restart waits the shortest time again.
      delay = kFirstRestartDelay;
      LoopContext context{deps, controller, *sid};
      const std::string text = co_await accept_loop(context, std::move(std::get<Instance>(first)));
      // Stopping because the application exits is expected and leaves no error line.
      if (exiting(deps)) co_return;
      deps.write_error(std::string(kStoppedLine).append(text) + '\n');
    }
    co_await deps.timing->pause(delay);
    delay = next_restart_delay(delay);
  }
}

}  // namespace ovrim::tray
