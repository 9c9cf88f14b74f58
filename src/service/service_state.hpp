#pragma once
// The one shared record of the running service. The run loop builds it once; every pipe session,
// command handler and background task holds a reference of its own, and it goes away with the
// last of them.
//
// Locks and their order. The state lock is a blocking mutex that the runtime's workers take for
// short copies and updates only: it is never held across a wait, a system query (the session
// query included) or a filtering transaction, and blocking work never takes it, so no worker can
// end up waiting on blocking work. The protection lock is held across filtering transactions and
// is taken only by jobs on the blocking pool, never by a runtime worker. The engine-session lock
// is an async lock and the only one a task may hold across waits. Where locks nest, they are
// taken in the order engine-session lock, state lock, protection lock. The connection generation
// and the flags are atomics and may be read without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipe/reply.hpp"
#include "service/async_mutex.hpp"
#include "service/notification.hpp"
#include "updater/update_state.hpp"

namespace ovrim::service {

// The running connection of the routing core; the connection engine defines it.
class EngineSession;

// The user and Windows session that hold the connection.
struct SessionOwner {
  std::string owner;  // SID text of the client's token user
  std::uint32_t session = 0;

  friend bool operator==(const SessionOwner&, const SessionOwner&) = default;
};

// The updater's shared record: its progress, its verified installer and the busy flag that lets
// one update operation run at a time.
using UpdateState = updater::UpdateState;

class ServiceState {
 public:
  ServiceState(bool protection_armed, std::shared_ptr<UpdateState> update);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  const std::shared_ptr<UpdateState> update;

  // Guards `status` and `session_owner`.
  std::mutex state_lock;
  pipe::Reply status;  // phase "disconnected" and the service's version at start
  std::optional<SessionOwner> session_owner;

  // Guards `engine_session`.
  AsyncMutex engine_lock;
  std::shared_ptr<EngineSession> engine_session;

  // Held while session protection changes.
  std::mutex protection_lock;

  std::atomic<bool> protection_armed;
  std::atomic<bool> cleanup_failed{false};
  std::atomic<bool> resumed{false};

  // The connection generation: only ever incremented, by every command that ends or replaces a
  // connection. A task compares the generation it started with before it writes its outcome.
  std::uint64_t generation() const { return generation_.load(); }
  // Increments the generation and signals the change notification; the caller holds the state
  // lock. Gives the new value.
  std::uint64_t advance_generation();
  // Waits until the generation differs from `seen`; at once when it already does. False when
  // the wait was cancelled.
  asio::awaitable<bool> wait_generation_change(std::uint64_t seen);

 private:
  std::atomic<std::uint64_t> generation_{0};
  ChangeNotification change_;
};

}  // namespace ovrim::service
