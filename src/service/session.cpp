#include "service/session.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "pipe/frame.hpp"
#include "service/current_trace.hpp"
#include "service/intake.hpp"
#include "service/wake_signal.hpp"

namespace ovrim::service {

namespace {

using Time = Timers::Time;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a session owns. However the session ends, also when it is dropped at a wait, these go in
// this order: the request buffer is wiped and released, the permit returned, the pipe closed.
struct Owned {
  Owned(platform::PipeStream p, SessionPermit t) : pipe(std::move(p)), permit(std::move(t)) {}
  ~Owned() {
    wipe_request();
    permit.release();
    asio::error_code ignored;
    pipe.close(ignored);
  }
  // The buffer's release overwrites its whole allocation with zeros.
  void wipe_request() { common::SecretBytes().swap(request); }

  platform::PipeStream pipe;
  SessionPermit permit;
  common::SecretBytes request;
};

// A time limit for the session's reads and writes: when it passes, pending I/O on the pipe is
// cancelled and the session sees `expired()`. Runs on the session's strand.
class IoDeadline {
 public:
  IoDeadline(Timers& timers, Time due, const asio::any_io_executor& strand,
             std::shared_ptr<Owned> owned)
      : expired_(std::make_shared<bool>(false)) {
    std::weak_ptr<bool> flag = expired_;
    std::weak_ptr<Owned> weak = owned;
    timer_ = timers.start(due, strand, [flag, weak] {
      const auto expired = flag.lock();
      const auto target = weak.lock();
      if (!expired || !target) return;  // the deadline is over, or the session is gone
      *expired = true;
      asio::error_code ignored;
      target->pipe.cancel(ignored);
    });
  }
  ~IoDeadline() { timer_->cancel(); }
  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<bool> expired_;
  std::unique_ptr<TimerHandle> timer_;
};

// Exactly `into.size()` bytes, unless the stream ends or fails first or the deadline passes.
asio::awaitable<bool> read_exactly(Owned& owned, const IoDeadline& deadline,
                                   asio::mutable_buffer into) {
  if (deadline.expired()) co_return false;
  const auto [ec, n] = co_await asio::async_read(owned.pipe, into, kTuple);
  co_return !ec && n == into.size() && !deadline.expired();
}

// The frame's length: false to close without a reply.
asio::awaitable<bool> read_frame_length(Owned& owned, const IoDeadline& deadline,
                                        std::uint32_t& length) {
  std::array<std::uint8_t, pipe::kFrameHeaderSize> header{};
  const bool got_header = co_await read_exactly(owned, deadline, asio::buffer(header));
  if (!got_header) co_return false;
  length = pipe::decode_frame_length(header);
  co_return pipe::check_frame_length(length) == pipe::FrameFault::kNone;
}

// The frame's body of `length` bytes, into the request buffer.
asio::awaitable<bool> read_frame_body(Owned& owned, const IoDeadline& deadline,
                                      std::uint32_t length) {
  owned.request.resize(length);  // zero-filled
  co_return co_await read_exactly(owned, deadline, asio::buffer(owned.request));
}

// Who is calling, checked as early as the system allows: the caller's session before a byte is
// read, the caller's token once the length has arrived (a pipe server may read the client's
// token only after the client has written). A caller who fails is closed there, so the permit
// it took is back at once; only a caller who passes can hold one for the intake's full time.
// Nothing when the connection is to be closed without a reply.
asio::awaitable<std::optional<Requester>> checked_intake(Owned& owned,
                                                         const SessionContext& context,
                                                         const IoDeadline& deadline) {
  auto queries = context.caller_queries(owned.pipe);
  const auto seat = verify_caller_seat(*queries);
  if (!seat) co_return std::nullopt;
  std::uint32_t length = 0;
  const bool sized = co_await read_frame_length(owned, deadline, length);
  if (!sized) co_return std::nullopt;
  auto requester = verify_caller_user(*queries, *seat);
  if (!requester) co_return std::nullopt;
  const bool read = co_await read_frame_body(owned, deadline, length);
  if (!read) co_return std::nullopt;
  co_return std::move(*requester);
}

// One handler run, shared by the session and the handler's task: the session may stop waiting
// for it (the deadline) while it goes on.
struct HandlerRun {
  explicit HandlerRun(const asio::any_io_executor& strand) : wake(strand) {}
  WakeSignal wake;
  asio::cancellation_signal cancel;
  std::optional<DispatchResult> result;
  bool finished = false;
  bool expired = false;
};

asio::awaitable<std::optional<DispatchResult>> run_dispatch(std::shared_ptr<Dispatcher> dispatcher,
                                                            pipe::Command command,
                                                            Requester requester,
                                                            std::shared_ptr<ServiceState> state) {
  co_return co_await dispatcher->dispatch(std::move(command), std::move(requester),
                                          std::move(state));
}

// Runs the dispatcher until it answers or `due` passes; nothing when the deadline came first, in
// which case the handler is abandoned at its current wait.
asio::awaitable<std::optional<DispatchResult>> dispatch_until(const SessionContext& context,
                                                              Dispatchable work,
                                                              Requester requester, Time due) {
  const auto strand = co_await asio::this_coro::executor;
  auto run = std::make_shared<HandlerRun>(strand);
  asio::co_spawn(with_trace(strand, work.trace),
                 run_dispatch(context.dispatcher, std::move(work.command), std::move(requester),
                              context.state),
                 asio::bind_cancellation_slot(
                     run->cancel.slot(),
                     asio::bind_executor(strand, [run](std::exception_ptr failure,
                                                       std::optional<DispatchResult> result) {
                       if (!failure) run->result = std::move(result);
                       run->finished = true;
                       run->wake.notify();
                     })));
  auto timer = context.timers->start(due, strand, [weak = std::weak_ptr<HandlerRun>(run)] {
    if (const auto r = weak.lock()) {
      r->expired = true;
      r->wake.notify();
    }
  });
  while (!run->finished && !run->expired) {
    const bool woken = co_await run->wake.wait();
    if (!woken) break;
  }
  timer->cancel();
  if (!run->finished) {
    run->cancel.emit(asio::cancellation_type::terminal);
    co_return std::nullopt;
  }
  co_return std::move(run->result);
}

// The reply to write, or nothing when the connection is to be closed without one.
asio::awaitable<std::optional<pipe::Reply>> answer(const SessionContext& context,
                                                   IntakeOutcome outcome, Requester requester,
                                                   Time due) {
  if (const auto* word = std::get_if<std::string_view>(&outcome)) {
    co_return pipe::error_reply(*word);
  }
  auto unwrapped = unwrap_traced(std::move(std::get<pipe::Command>(outcome)));
  if (const auto* word = std::get_if<std::string_view>(&unwrapped)) {
    co_return pipe::error_reply(*word);
  }
  auto result = co_await dispatch_until(context, std::move(std::get<Dispatchable>(unwrapped)),
                                        std::move(requester), due);
  if (!result) co_return std::nullopt;  // abandoned, or the handler broke off
  if (!*result) co_return pipe::error_reply(result->code());
  co_return std::move(**result);
}

asio::awaitable<void> write_reply(Owned& owned, const pipe::Reply& reply,
                                  const IoDeadline& deadline) {
  const common::SecretBytes body = pipe::serialize_reply(reply);
  const auto header = pipe::encode_frame_length(static_cast<std::uint32_t>(body.size()));
  if (deadline.expired()) co_return;
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(header), asio::buffer(body)};
  co_await asio::async_write(owned.pipe, frame, kTuple);  // a failure just ends the session
}

}  // namespace

asio::awaitable<void> serve_client(platform::PipeStream pipe, SessionContext context,
                                   SessionPermit permit) {
  const auto strand = co_await asio::this_coro::executor;
  Timers& timers = *context.timers;
  const Time start = timers.now();
  const auto owned = std::make_shared<Owned>(std::move(pipe), std::move(permit));

  IntakeOutcome outcome = std::string_view();
  std::optional<Requester> requester;
  {
    IoDeadline intake_deadline(timers, start + kSessionLimit, strand, owned);
    requester = co_await checked_intake(*owned, context, intake_deadline);
    if (!requester) co_return;
    // From here on nothing waits until the request is answered or refused.
    outcome = read_request(common::as_text(owned->request));
  }
  owned->wipe_request();

  const Time due = std::max(timers.now(), start + answer_limit(outcome));
  auto reply = co_await answer(context, std::move(outcome), std::move(*requester), due);
  if (!reply) co_return;
  IoDeadline write_deadline(timers, due, strand, owned);
  co_await write_reply(*owned, *reply, write_deadline);
}

void start_session(const asio::any_io_executor& executor, platform::PipeStream pipe,
                   SessionContext context, SessionPermit permit) {
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, serve_client(std::move(pipe), std::move(context), std::move(permit)),
                 asio::detached);
}

}  // namespace ovrim::service
