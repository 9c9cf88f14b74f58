/*
 * The callers' side of the analytics queue: it starts a detached thread that runs run_queue and
 * talks to it through a bounded request channel and the state in ClientShared. Captures are
 * stamped and placed under the shared mutex, while changes of focus or permission alter the shared
 * state first and then send a Wake. Calls that need an answer put a reply slot into their request
 * and wait on its receiving end. Destroying the client marks the shutdown and does not join the
 * thread.
 */
#include "analytics/client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "analytics/identity_lifecycle.hpp"
#include "analytics/time_text.hpp"
#include "platform/http/http_transport.hpp"
#include "platform/process_info.hpp"

namespace ovrim::analytics {
namespace {

// Pause between attempts of sync_queue to place its barrier in a full channel.
constexpr std::chrono::milliseconds kBarrierRetry{1};

// Only UpdateStarted is checked, for its target version and build; other kinds of request pass.
bool valid_update(const CaptureRequest& request) {
  const auto* update = std::get_if<UpdateStarted>(&request);
  return update == nullptr ||
         (is_token_text(update->target.version) && is_token_text(update->target.build));
}

// Places a request that is never counted when lost.
void send_uncounted(AnalyticsClient& client, AnalyticsRequest request) {
  (void)client.sender().try_send(request);
}

// Sends a request that carries a reply slot and waits for the answer. An empty result can mean
// that the channel was full or closed, or that no answer came. The limit applies to the wait for
// the reply; a full channel is not retried.
template <class T>
std::optional<T> ask(AnalyticsClient& client, std::chrono::milliseconds limit, auto make_request) {
  auto [sender, receiver] = ReplySlot<T>::make();
  AnalyticsRequest request = make_request(std::move(sender));
  if (client.sender().try_send(request) != SendResult::kPlaced) return std::nullopt;
  return receiver.wait_for(limit);
}

}  // namespace

// The flags are set before the Wake so that the queue thread finds them when it handles the
// request. The lock is released before sending, and a Wake that finds no room is simply lost.
AnalyticsClient::~AnalyticsClient() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->shutdown = true;
    shared_->enabled = false;
    ++shared_->generation;
  }
  send_uncounted(*this, request::Wake{});
}

std::int64_t AnalyticsClient::wall_ms() const { return unix_ms(*clock_); }

std::unique_ptr<AnalyticsClient> start_client(AnalyticsConfig config, QueueOptions options) {
  if (!options.clock) options.clock = machine_clock();
  auto shared = std::make_shared<ClientShared>();
  // The client starts with an empty sender because its clock is needed first, to decide whether
  // capture is allowed. The real sender is put in below, before the client is returned. No lock is
  // needed for `enabled`, as no other thread has the shared state yet.
  auto client =
      std::make_unique<AnalyticsClient>(RequestChannel::Sender(), config, shared, options.clock);
  shared->enabled = capture_allowed(config, client->wall_ms());
  auto [sender, receiver] = RequestChannel::make(kRequestChannelCapacity);
  client->sender() = std::move(sender);
  // The queue runs on a detached thread: the HTTP library is set up here, on the caller's.
  platform::http::prepare_transports();
  // The client already has its own copy of the configuration and shares the clock, so both config
  // and options can be moved into the thread. If the thread cannot start, std::thread throws
  // std::system_error and the client is still returned, with capture off.
  try {
    std::thread(
        [](RequestChannel::Receiver r, AnalyticsConfig c, std::shared_ptr<ClientShared> s,
           QueueOptions o) {
          platform::set_current_thread_name("analytics-queue");
          run_queue(std::move(r), std::move(c), std::move(s), std::move(o));
        },
        std::move(receiver), std::move(config), shared, std::move(options))
        .detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(shared->mutex);
    shared->enabled = false;
  }
  return client;
}

CaptureResult capture(AnalyticsClient& client, CaptureRequest request) {
  if (!valid_update(request)) return {CaptureStatus::kInvalid, {}};
  ClientShared& shared = client.shared();
  // Held through placing the request, so the generation and focus in the stamp are those in force
  // when it enters the channel, and refresh_enabled cannot raise the generation in between. This
  // does not hold up the caller for long, since try_send does not wait for room.
  std::lock_guard lock(shared.mutex);
  const std::int64_t now = client.wall_ms();
  // The cut-off is compared on each call, so capture stops at that very millisecond even if
  // refresh_enabled was never called.
  if (!shared.enabled || shared.shutdown || now >= client.config().expires_at_ms) {
    return {CaptureStatus::kNotCaptured, {}};
  }
  CaptureStamp stamp{common::format_uuid(common::new_uuid_v4()), now, shared.generation,
                     shared.active};
  // Copied now because the stamp is moved into the request on the next line.
  std::string event_id = stamp.event_id;
  AnalyticsRequest placed = request::Capture{std::move(request), std::move(stamp)};
  if (client.sender().try_send(placed) != SendResult::kPlaced) {
    ++shared.dropped;
    return {CaptureStatus::kNotCaptured, {}};
  }
  return {CaptureStatus::kCaptured, std::move(event_id)};
}

void set_active(AnalyticsClient& client, bool active) {
  bool was = false;
  {
    std::lock_guard lock(client.shared().mutex);
    was = client.shared().active;
    client.shared().active = active;
  }
  // Acts only on the change from inactive to active; repeated calls send nothing. The lock must be
  // gone by now, since capture() takes the same mutex, and the stored flag makes its stamp say
  // active.
  if (!was && active) {
    (void)capture(client, ObserveRelease{});
    send_uncounted(client, request::Wake{});
  }
}

void refresh_enabled(AnalyticsClient& client) {
  {
    std::lock_guard lock(client.shared().mutex);
    // Combining with the old value keeps this one-way: once false, it stays false. The generation
    // below rises on each call, even when `enabled` does not change.
    client.shared().enabled =
        client.shared().enabled && capture_allowed(client.config(), client.wall_ms());
    ++client.shared().generation;
  }
  send_uncounted(client, request::Wake{});
}

// The client must stay alive until the barrier is placed, because each attempt uses it again. The
// wait for the reply after that has no time limit and no longer touches the client.
asio::awaitable<void> sync_queue(AnalyticsClient* client) {
  if (client == nullptr) co_return;
  auto [sender, receiver] = ReplySlot<Empty>::make();
  AnalyticsRequest barrier = request::Barrier{std::move(sender)};
  for (;;) {
    // The same barrier can be offered again because try_send moves from it only when it is placed.
    const SendResult sent = client->sender().try_send(barrier);
    if (sent == SendResult::kPlaced) break;
    if (sent == SendResult::kClosed) co_return;
    // Waiting on a timer suspends the coroutine and leaves its executor free for other work, where
    // a sleep would block the thread.
    asio::steady_timer pause(co_await asio::this_coro::executor, kBarrierRetry);
    co_await pause.async_wait(asio::use_awaitable);
  }
  (void)co_await receiver.async_wait(asio::use_awaitable);
}

void drop_client(std::unique_ptr<AnalyticsClient> client) { client.reset(); }

std::optional<AnalyticsDiagnostics> diagnostics_snapshot(AnalyticsClient& client,
                                                         std::chrono::milliseconds limit) {
  return ask<AnalyticsDiagnostics>(client, limit, [](auto reply) {
    return AnalyticsRequest(request::DiagnosticsSnapshot{std::move(reply)});
  });
}

std::optional<FlushReport> flush(AnalyticsClient& client, std::chrono::milliseconds limit) {
  return ask<FlushReport>(
      client, limit, [](auto reply) { return AnalyticsRequest(request::Flush{std::move(reply)}); });
}

}  // namespace ovrim::analytics
