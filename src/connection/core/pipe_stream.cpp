/*
 * Bridges blocking pipe reads to coroutines. One detached thread runs `pump`, which appends to the
 * buffer in `State` under its mutex and signals through `wake`; `read` takes bytes out and
 * suspends only when it needs more. The thread in turn waits on `room` until the reader has taken
 * enough. Destroying the stream sets `abandoned`, after which the thread discards what it reads
 * until the pipe ends or fails.
 */
#include "connection/core/pipe_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/core/foreign_handoff.hpp"

namespace ovrim::connection {

// Shared by the stream and the detached thread, so it lives until the later of the two lets go.
struct PipeStream::State {
  std::mutex mutex;
  std::condition_variable room;
  std::string buffered;
  bool ended = false;
  bool failed = false;
  platform::Win32Error error = 0;
  bool abandoned = false;
  // The thread's only way into the runtime.
  std::shared_ptr<ForeignHandoff<bool>> wake = std::make_shared<ForeignHandoff<bool>>();
};

namespace {

constexpr platform::Win32Error kOperationAborted = 995;

void pump(std::shared_ptr<PipeStream::State> state, platform::PipeEnd pipe, std::size_t chunk) {
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto n = pipe.read(buffer);
    std::unique_lock lock(state->mutex);
    if (!n || *n == 0) {
      state->ended = true;
      if (!n) {
        state->failed = true;
        state->error = n.error();
      }
      state->wake->send(true);
      return;
    }
    if (state->abandoned) continue;
    state->buffered.append(reinterpret_cast<const char*>(buffer.data()), *n);
    state->wake->send(true);
    // Sleeps while `chunk` or more bytes are untaken. The buffer can still pass `chunk`: with 16,
    // a reader that leaves 15 lets the next read add up to 16, 31 in all.
    state->room.wait(lock, [&] { return state->abandoned || state->buffered.size() < chunk; });
    if (state->abandoned) state->buffered.clear();
  }
}

}  // namespace

PipeStream::PipeStream(platform::PipeEnd pipe, std::size_t chunk)
    : state_(std::make_shared<State>()) {
  std::thread(pump, state_, std::move(pipe), chunk).detach();
}

PipeStream::~PipeStream() {
  {
    // The thread may be asleep on a full buffer; without this wake-up it would never go back to
    // draining the pipe.
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->buffered.clear();
    state_->room.notify_all();
  }
  // The reading thread may outlive the runtime the channel belongs to: it must not touch it.
  state_->wake->disarm();
}

asio::awaitable<PipeRead> PipeStream::read_line(std::size_t max) { return read(max, true); }
asio::awaitable<PipeRead> PipeStream::read_some(std::size_t max) { return read(max, false); }

asio::awaitable<PipeRead> PipeStream::read(std::size_t max, bool to_line_feed) {
  PipeRead out;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<ForeignHandoff<bool>::Channel> wake;
    {
      std::lock_guard lock(state_->mutex);
      auto& have = state_->buffered;
      if (to_line_feed) {
        const auto lf = have.find('\n', 0);
        const std::size_t room = max - out.bytes.size();
        const std::size_t take =
            lf == std::string::npos ? std::min(room, have.size()) : std::min(room, lf + 1);
        out.bytes.append(have, 0, take);
        have.erase(0, take);
        const bool done =
            out.bytes.size() == max || (!out.bytes.empty() && out.bytes.back() == '\n');
        if (take > 0) state_->room.notify_all();
        if (done) co_return out;
      } else if (!have.empty()) {
        const std::size_t take = std::min(max, have.size());
        out.bytes.assign(have, 0, take);
        have.erase(0, take);
        state_->room.notify_all();
        co_return out;
      }
      if (state_->ended) {
        // Bytes gathered before a failure go out first as a good read; the error stays in the
        // state for the next call to report.
        if (out.bytes.empty() && state_->failed) {
          out.failed = true;
          out.error = state_->error;
        }
        co_return out;
      }
      // Armed under the lock that covered the buffer check, so the thread cannot add bytes or end
      // between the check and the arming. The wait itself runs after the lock is released.
      wake = state_->wake->arm(ex);
    }
    auto [ec, unused] =
        co_await wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      // The wait was cancelled: the caller gave up on this stream.
      out.bytes.clear();
      out.failed = true;
      out.error = kOperationAborted;
      co_return out;
    }
  }
}

}  // namespace ovrim::connection
