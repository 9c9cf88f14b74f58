/*
 * Serves grant requests on a loopback listener and removes their filters when the lease ends. One
 * accept loop and one lapse ticker share a strand, and an accepted connection gets a coroutine on
 * a strand of its own. That coroutine reads and checks the request, adds filters on the blocking
 * pool, records them in the grant table, answers one byte and then waits for the connection to
 * end. The table's mutex guards the window, the grants and the disarmed flag, and is not held
 * while filters change. Tasks keep the shared state alive after the SplitGuard is gone.
 */
#include "connection/split_guard/split_guard.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>

#include "common/random.hpp"
#include "common/wipe.hpp"
#include "service/blocking_work.hpp"

namespace ovrim::connection {

using asio::ip::tcp;

namespace {
// Makes awaited operations return their error code in a tuple instead of throwing, so a closed
// connection or a cancelled wait is an ordinary result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// What the accept task and every serving task share. It outlives the SplitGuard record while
// serving tasks still run.
struct GuardServerState {
  GuardServerState(const GuardRuntime& rt, asio::strand<asio::any_io_executor> s)
      : runtime(rt), strand(s), acceptor(s), tick(s) {}
  ~GuardServerState() { common::secure_wipe(key.data(), key.size()); }

  GuardRuntime runtime;
  GuardKey key{};  // the accept task's copy
  GrantScope scope;
  std::shared_ptr<GrantTable> table;
  std::shared_ptr<GrantSessionHolder> holder;
  // Counts accepted connections whose request has not yet been accepted as valid. take_permit()
  // raises it and PendingPermit lowers it.
  std::atomic<std::size_t> pending{0};
  std::atomic<std::uint64_t> connections{0};
  // Used on the strand only.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer tick;
  bool stopped = false;
};

namespace {

using State = std::shared_ptr<GuardServerState>;

// One place of the pending-connection limit, given back on release or when dropped.
class PendingPermit {
 public:
  explicit PendingPermit(State s) : state_(std::move(s)) {}
  // The moved-from permit is left with a null state, so its destructor gives nothing back and the
  // place is returned once.
  PendingPermit(PendingPermit&& o) noexcept : state_(std::move(o.state_)) {}
  PendingPermit& operator=(PendingPermit&&) = delete;
  ~PendingPermit() { release(); }
  void release() {
    if (state_) state_->pending.fetch_sub(1);
    state_.reset();
  }

 private:
  State state_;
};

bool take_permit(GuardServerState& s) {
  std::size_t now = s.pending.load();
  do {
    // A failed exchange reloads `now`, so the limit is tested again on the fresh value before the
    // next try.
    if (now >= kMaxPendingGuardConnections) return false;
  } while (!s.pending.compare_exchange_weak(now, now + 1));
  return true;
}

// Deletes the permits on the blocking pool and returns at once; also retries recorded failures.
void revoke_grant_filters(const GuardServerState& s, std::vector<std::uint64_t> ids) {
  // An empty list still goes through when failures are recorded. The lapse tick relies on this to
  // retry them.
  if (ids.empty() && !s.holder->has_unrevoked.load()) return;
  // The task owns a share of the holder, so it can run after the guard itself has been destroyed.
  asio::post(s.runtime.blocking,
             [holder = s.holder, ids = std::move(ids)] { revoke_grant_filters_now(*holder, ids); });
}

std::vector<std::uint64_t> take_lapsed(GuardServerState& s) {
  std::lock_guard lock(s.table->mutex);
  return take_lapsed_grants(*s.table, s.runtime.clock->monotonic_now());
}

// Reads the whole request within the budget; false when it did not arrive complete.
asio::awaitable<bool> read_request(tcp::socket& socket,
                                   std::array<std::uint8_t, kGuardRequestSize>& bytes,
                                   std::chrono::milliseconds budget) {
  asio::steady_timer deadline(socket.get_executor(), budget);
  // The handler runs on the socket's strand; when the timer is cancelled it touches nothing.
  deadline.async_wait([&socket](std::error_code ec) {
    // Cancelling makes the pending read complete with an error, so a client that sent one byte of
    // 41 when the budget ends gets false.
    if (!ec) socket.cancel();
  });
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple);
  deadline.cancel();
  co_return !ec && n == bytes.size();
}

enum class Decision { kRefuse, kWithoutFilters, kWithFilters };

// Under the table's lock: whether a grant may be given now; lapsed grants leave the table.
Decision decide_before(GuardServerState& s, std::vector<std::uint64_t>& lapsed) {
  std::lock_guard lock(s.table->mutex);
  // Checked first, so after disarming neither the window, the cap nor a missing source address can
  // refuse a request.
  if (s.table->disarmed) return Decision::kWithoutFilters;
  auto now = s.runtime.clock->monotonic_now();
  // Lapsed grants leave before the size is compared, so they do not use up the cap. The caller
  // must revoke the returned filters, as the table no longer knows them.
  lapsed = take_lapsed_grants(*s.table, now);
  // The end itself is outside the window: with an end at 5000 ms, 4999 is open and 5000 is not.
  bool open = s.table->window && now < *s.table->window;
  if (!open || s.table->grants.size() >= kMaxGuardGrants || s.scope.source_address == 0) {
    return Decision::kRefuse;
  }
  return Decision::kWithFilters;
}

// Under the table's lock again, after the filters were added: record them, or refuse.
Decision decide_after(GuardServerState& s, std::uint64_t number, const GrantFilters& filters) {
  std::lock_guard lock(s.table->mutex);
  if (s.table->disarmed) return Decision::kWithoutFilters;
  auto now = s.runtime.clock->monotonic_now();
  bool open = s.table->window && now < *s.table->window;
  if (!open || s.table->grants.size() >= kMaxGuardGrants) return Decision::kRefuse;
  s.table->grants.emplace(number, filters);
  return Decision::kWithFilters;
}

// Returning at any point destroys the socket, and that close is how a client learns of a refusal.
// The parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<void> serve_guard_request(tcp::socket socket, std::uint64_t number,
                                          PendingPermit permit, State s) {
  std::array<std::uint8_t, kGuardRequestSize> bytes{};
  bool complete = co_await read_request(socket, bytes, s->runtime.request_budget);
  std::optional<GuardRequest> request;
  if (complete) request = check_guard_request(bytes, s->key);
  common::secure_wipe(bytes.data(), bytes.size());
  if (!request) co_return;
  // A lease may last as long as the window is renewed, so the pending place is given back here. On
  // the earlier return the permit's destructor does it.
  permit.release();

  std::vector<std::uint64_t> lapsed;
  Decision decision = decide_before(*s, lapsed);
  // Runs before the decision is looked at, so lapsed filters are removed even when this request is
  // refused.
  revoke_grant_filters(*s, std::move(lapsed));
  if (decision == Decision::kRefuse) co_return;
  bool recorded = false;
  if (decision == Decision::kWithFilters) {
    auto work = [holder = s->holder, scope = s->scope, wanted = *request] {
      return grant_filter_task(*holder, scope, wanted);
    };
    std::optional<GrantFilters> granted =
        co_await service::run_blocking(s->runtime.blocking, std::move(work));
    if (!granted) co_return;
    Decision after = decide_after(*s, number, *granted);
    recorded = after == Decision::kWithFilters;
    // These filters are in the store but not in the table, so no later cleanup would find them. If
    // the guard was disarmed meanwhile, they are still dropped but the client gets its answer.
    if (!recorded) revoke_grant_filters(*s, {granted->outbound, granted->inbound});
    if (after == Decision::kRefuse) co_return;
  }

  const std::uint8_t answer = kGuardGranted;
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(&answer, 1), kTuple);
  // A failed write skips the wait but not the cleanup below, because the grant is already in the
  // table.
  if (!write_error) {
    // The lease lasts until the peer closes, sends anything, or the connection fails.
    std::uint8_t any = 0;
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(&any, 1), kTuple);
    (void)read_error;
    (void)n;
  }
  if (!recorded) co_return;
  std::vector<std::uint64_t> ended;
  {
    std::lock_guard lock(s->table->mutex);
    // The entry may be gone already, taken by the tick, a prune, disarming or shutdown. Whoever
    // removed it deals with its filters, so `ended` stays empty here.
    if (auto it = s->table->grants.find(number); it != s->table->grants.end()) {
      ended = {it->second.outbound, it->second.inbound};
      s->table->grants.erase(it);
    }
  }
  revoke_grant_filters(*s, std::move(ended));
}

bool transient_accept_error(const std::error_code& ec) {
  // A peer that resets its connection before it is accepted must not end the task for everyone.
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_guard_connections(State s) {
  for (;;) {
    // A strand per connection keeps one connection's handlers in order without making other
    // connections wait for them.
    auto connection_strand = asio::make_strand(s->runtime.runtime);
    auto [ec, socket] = co_await s->acceptor.async_accept(connection_strand, kTuple);
    // Tested before the error, so the loop ends after shutdown whether the accept failed or still
    // delivered a socket.
    if (s->stopped) break;
    if (ec) {
      if (transient_accept_error(ec)) continue;
      break;
    }
    if (!take_permit(*s)) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The number is the grant's key in the table and is not reused, so two leases cannot share an
    // entry.
    std::uint64_t number = ++s->connections;
    // PendingPermit(s) takes over the place that take_permit() has already counted; constructing
    // it does not count again.
    asio::co_spawn(connection_strand,
                   serve_guard_request(std::move(socket), number, PendingPermit(s), s),
                   asio::detached);
  }
  std::error_code ignored;
  s->acceptor.close(ignored);
}

// The stop flag is set and the timer cancelled on this same strand, so a stop cannot slip in
// between the loop's test and the start of the wait.
asio::awaitable<void> lapse_ticks(State s) {
  while (!s->stopped) {
    revoke_grant_filters(*s, take_lapsed(*s));
    s->tick.expires_after(s->runtime.lapse_tick);
    auto [ec] = co_await s->tick.async_wait(kTuple);
    (void)ec;
  }
}

}  // namespace

common::Result<std::unique_ptr<SplitGuard>> open_split_guard(
    const GuardRuntime& runtime, std::unique_ptr<platform::FilteringEngine> endpoint_session,
    std::unique_ptr<platform::FilteringEngine> grant_session, std::uint32_t source_address,
    std::uint64_t uplink_luid) {
  auto guard = std::make_unique<SplitGuard>();
  guard->endpoint_session = std::move(endpoint_session);
  guard->holder = std::make_shared<GrantSessionHolder>();
  guard->holder->session = std::move(grant_session);
  guard->table = std::make_shared<GrantTable>();
  auto s = std::make_shared<GuardServerState>(runtime, asio::make_strand(runtime.runtime));
  guard->server = s;
  common::fill_random(guard->key);
  s->key = guard->key;
  s->scope = {uplink_luid, source_address};
  s->table = guard->table;
  s->holder = guard->holder;

  std::error_code ec;
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // Each step runs only while `ec` is clear, so the first failure is the one reported.
  s->acceptor.open(loopback.protocol(), ec);
  if (!ec) s->acceptor.bind(loopback, ec);
  if (!ec) s->acceptor.listen(kGuardListenBacklog, ec);
  if (!ec) guard->port = s->acceptor.local_endpoint(ec).port();
  if (ec) {
    std::error_code ignored;
    s->acceptor.close(ignored);
    // No task has been started yet, so the flag can be set here without going through the strand.
    s->stopped = true;
    // Closes both sessions before the error is returned. The destructor then finds shut_down set
    // and does nothing.
    shutdown_split_guard(guard.get());
    return common::make_error("protectionUnavailable", ec.message());
  }
  asio::co_spawn(s->strand, accept_guard_connections(s), asio::detached);
  asio::co_spawn(s->strand, lapse_ticks(s), asio::detached);
  return guard;
}

void prune_guard_leases(SplitGuard& guard) {
  GuardServerState& s = *guard.server;
  std::vector<std::uint64_t> lapsed;
  {
    std::lock_guard lock(guard.table->mutex);
    auto now = s.runtime.clock->monotonic_now();
    // Must come before the window is moved. With an old end at 5000 ms and the time at 6000, the
    // grants are lapsed, but against the new end they would look current.
    lapsed = take_lapsed_grants(*guard.table, now);
    guard.table->window = now + kGuardWindow;
  }
  revoke_grant_filters(s, std::move(lapsed));
}

void disarm_split_guard(SplitGuard& guard) {
  {
    std::lock_guard lock(guard.table->mutex);
    // The flag and the clearing share one lock, so a request still adding filters finds the flag
    // in decide_after() and records nothing.
    guard.table->disarmed = true;
    guard.table->grants.clear();
  }
  // Done after the table's lock is released, because closing a session blocks and serving tasks
  // need that lock.
  close_grant_session(*guard.holder);
  std::lock_guard lock(guard.endpoint_mutex);
  guard.endpoint_session.reset();
}

void shutdown_split_guard(SplitGuard* guard) {
  // Makes a second call harmless, as when the destructor follows an explicit shutdown. The flag is
  // a plain bool, so two calls must not overlap.
  if (guard == nullptr || guard->shut_down) return;
  guard->shut_down = true;
  if (auto s = guard->server) {
    // Runs at once when already on the strand and is queued otherwise, so the listener may still
    // be open when shutdown returns. The captured state keeps the acceptor alive until then.
    asio::dispatch(s->strand, [s] {
      s->stopped = true;
      std::error_code ignored;
      s->acceptor.close(ignored);
      s->tick.cancel();
    });
  }
  {
    std::lock_guard lock(guard->table->mutex);
    // Clearing the flag and the window together makes late requests fail. If disarmed stayed true,
    // they would still be answered with a grant.
    guard->table->disarmed = false;
    guard->table->window.reset();
    guard->table->grants.clear();
  }
  close_grant_session(*guard->holder);
  {
    std::lock_guard lock(guard->endpoint_mutex);
    guard->endpoint_session.reset();
  }
  // Wipes the record's copy. The server state wipes its own in its destructor, once the last task
  // has let go of it.
  common::secure_wipe(guard->key.data(), guard->key.size());
}

SplitGuard::~SplitGuard() { shutdown_split_guard(this); }

}  // namespace ovrim::connection
