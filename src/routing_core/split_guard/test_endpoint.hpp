/*
 * Gives split-guard tests a server and a clock they control. One coroutine accepts loopback
 * connections and starts another for each, which reads a full request, records it, sends the
 * scripted reply and waits for the client to leave. Both coroutines share a state object with the
 * test's thread, and its counters are guarded by a mutex. The I/O context has to run on another
 * thread, since stopping the endpoint blocks until work posted there is done.
 */
#pragma once
// A scripted split-guard endpoint on loopback for the client's tests: it records each request and
// answers as told (a byte, the end of the stream, or nothing); manual timers that expire when the
// test says so.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/async.hpp"
#include "routing_core/split_guard/split_guard_client.hpp"

namespace ovrim::routing_core::test {

using asio::ip::tcp;
using Request = std::array<std::uint8_t, kGuardRequestBytes>;

enum class Reply { kGrant, kZero, kTwo, kClose, kSilence };

class ScriptedEndpoint {
 public:
  // The state is held by shared pointer and the coroutines get their own copies, so connections
  // already accepted need nothing from this object once it is gone.
  explicit ScriptedEndpoint(asio::io_context& io, Reply reply = Reply::kGrant)
      : state_(std::make_shared<State>(io, reply)) {
    // The acceptor binds to port 0, so the system picks a free port. It is read once here, which
    // lets port() answer even after the acceptor is closed.
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(io, serve(state_), asio::detached);
  }
  // Stops accepting; connections already accepted live on with the runtime.
  ~ScriptedEndpoint() { stop(); }
  ScriptedEndpoint(const ScriptedEndpoint&) = delete;
  ScriptedEndpoint& operator=(const ScriptedEndpoint&) = delete;

  std::uint16_t port() const { return port_; }
  // Closes the acceptor on its own executor, where serve() uses it, and blocks until that has
  // happened; the wait also keeps the captured reference to `done` valid. Called on the context's
  // only thread, it would wait forever. A second call, as from the destructor after an explicit
  // stop, just closes a closed acceptor.
  void stop() {
    std::promise<void> done;
    asio::post(state_->acceptor.get_executor(), [state = state_, &done] {
      std::error_code ignored;
      state->acceptor.close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }

  std::size_t accepted() {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  // How many connections the client has closed after their request.
  std::size_t closed_by_client() {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Waits (bounded) until `done` holds.
  template <class F>
  static bool wait_for(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so it is checked at least once even if the
    // thread was held up.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct State {
    State(asio::io_context& io, Reply r)
        : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), reply(r) {}
    tcp::acceptor acceptor;  // used on the runtime's thread only
    const Reply reply;
    std::mutex mutex;
    std::size_t accepted = 0;
    std::vector<Request> requests;
    std::size_t closed = 0;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> state) {
    for (;;) {
      // Closing the acceptor completes the pending accept with an error, which is how this loop
      // ends.
      auto [ec, socket] = co_await state->acceptor.async_accept(engine::kAsTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(state->mutex);
        ++state->accepted;
      }
      // Each connection gets its own coroutine, so one left in kSilence does not hold up the next
      // accept.
      asio::co_spawn(state->acceptor.get_executor(), answer(state, std::move(socket)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> state, tcp::socket socket) {
    Request request{};
    // Succeeds only once the whole request has arrived; a client that closes earlier leaves no
    // entry in requests(), though accepted() has counted it.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(request), engine::kAsTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
    }
    // Returning destroys the socket, so the client sees the end of the stream. Such a connection
    // never reaches the `closed` counter.
    if (state->reply == Reply::kClose) co_return;
    if (state->reply != Reply::kSilence) {
      const std::uint8_t byte = state->reply == Reply::kGrant  ? 1
                                : state->reply == Reply::kZero ? 0
                                                               : 2;
      co_await asio::async_write(socket, asio::buffer(&byte, 1), engine::kAsTuple);
    }
    // Keeps the socket open after the reply, or in place of one for kSilence, until the client
    // ends the connection; only then is it counted.
    std::uint8_t more = 0;
    co_await socket.async_read_some(asio::buffer(&more, 1), engine::kAsTuple);
    std::lock_guard lock(state->mutex);
    ++state->closed;
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Timers that expire only when the test fires them.
class ManualGuardTimers final : public GuardTimers {
 public:
  // The returned handle is the watch: when its last copy is dropped, the deleter clears the flag
  // that expire_all() checks. The deleter owns a reference to the flag, as does the pending entry,
  // so neither is left with a dangling pointer.
  std::shared_ptr<void> after(const asio::any_io_executor& executor, std::chrono::milliseconds d,
                              std::function<void()> expire) override {
    auto alive = std::make_shared<bool>(true);
    std::lock_guard lock(mutex_);
    pending_.push_back({d, executor, std::move(expire), alive});
    return std::shared_ptr<void>(alive.get(), [alive](bool*) { *alive = false; });
  }
  // The durations asked for so far.
  std::vector<std::chrono::milliseconds> requested() {
    // Entries are never removed, so durations of watches already dropped or expired are listed
    // too, in the order they were asked for.
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& p : pending_) out.push_back(p.duration);
    return out;
  }
  // Lets every watch still held expire (on its executor).
  void expire_all() {
    std::lock_guard lock(mutex_);
    for (auto& p : pending_) {
      // The flag is read when the posted work runs, so a watch dropped in between stays silent.
      // Posting also keeps `expire` from running inside this call while the mutex is held.
      asio::post(p.executor, [expire = p.expire, alive = p.alive] {
        if (*alive) expire();
      });
    }
  }

 private:
  struct Pending {
    std::chrono::milliseconds duration;
    asio::any_io_executor executor;
    std::function<void()> expire;
    std::shared_ptr<bool> alive;
  };
  std::mutex mutex_;
  std::vector<Pending> pending_;
};

inline SplitGuardSettings guard_settings(std::uint16_t port,
                                         common::IpAddress source = common::IpAddress::v4({127, 0,
                                                                                           0, 1})) {
  SplitGuardSettings s;
  s.port = port;
  s.source = source;
  // The key bytes count up from 0xA0 (0xA0, 0xA1, 0xA2 and so on), so tests get the same key each
  // time and neighbouring bytes differ.
  for (std::size_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return s;
}

}  // namespace ovrim::routing_core::test
