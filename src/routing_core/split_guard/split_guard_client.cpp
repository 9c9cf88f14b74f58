/*
 * Obtains a grant over a loopback connection before a direct socket is used, and ties that
 * connection to the socket as its lease. The creation hook reads the settings from the environment
 * and attaches a client to the dialer, which then passes its opens to the client. Connected
 * sockets ask from a step inside the dial, after their port is reserved and before they connect;
 * datagram listeners ask right after they are bound. Both paths end in the same single request and
 * one-byte answer. On success the socket and its lease are returned in one wrapper, and on failure
 * whichever of them is open is closed.
 */
#include "routing_core/split_guard/split_guard_client.hpp"

#include <cstdlib>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "common/wipe.hpp"
#include "engine/core/async.hpp"
#include "engine/net/outbound.hpp"
#include "routing_core/split_guard/granted_connection.hpp"
#include "routing_core/split_guard/split_port.hpp"

namespace ovrim::routing_core {
namespace {

using asio::ip::tcp;

// Keeps no state of its own: each wait lives in the watch it returns, and dropping the last
// reference to that watch ends the wait.
class SteadyGuardTimers final : public GuardTimers {
 public:
  std::shared_ptr<void> after(const asio::any_io_executor& executor, std::chrono::milliseconds d,
                              std::function<void()> expire) override {
    // A timer whose wait had already completed when the watch went still runs its handler: the
    // flag keeps it from acting then.
    struct Watch {
      explicit Watch(const asio::any_io_executor& e) : timer(e) {}
      // The flag is a plain bool without a lock, so a watch has to be dropped where its handlers
      // run, not on another thread.
      ~Watch() {
        *alive = false;
        timer.cancel();
      }
      asio::steady_timer timer;
      std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    auto watch = std::make_shared<Watch>(executor);
    watch->timer.expires_after(d);
    // The handler holds the flag but not the watch. If it held the watch, dropping the caller's
    // reference would no longer destroy the timer.
    watch->timer.async_wait([alive = watch->alive, expire = std::move(expire)](std::error_code ec) {
      if (!ec && *alive) expire();
    });
    return watch;
  }
};

// Looks at the first four bytes alone, so it is meant for an IPv4 address.
bool is_unspecified(const common::IpAddress& a) {
  return a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
}

// The destination's address when it is IPv4 (an IPv4-mapped IPv6 form counts as IPv4, as
// everywhere in the engine); nothing for a name or an IPv6 address.
std::optional<common::IpAddress> ipv4_peer(const engine::Destination& destination) {
  if (!destination.ip) return std::nullopt;
  const auto ip = engine::unmap_address(*destination.ip);
  if (ip.family != common::IpFamily::kV4) return std::nullopt;
  return ip;
}

// Uses the overload that reports errors by code, so it does not throw, and closing a socket that
// is already closed does no harm.
void close_quietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace

std::shared_ptr<GuardTimers> steady_guard_timers() {
  static const auto timers = std::make_shared<SteadyGuardTimers>();
  return timers;
}

SplitGuardClient::SplitGuardClient(asio::io_context& io, SplitGuardSettings settings,
                                   std::shared_ptr<GuardTimers> timers)
    : io_(io), settings_(std::move(settings)), timers_(std::move(timers)) {}

asio::awaitable<engine::Outcome<tcp::socket>> SplitGuardClient::acquire(
    std::uint8_t protocol, std::uint16_t local_port, engine::SocketAddress peer) {
  const auto ip = engine::unmap_address(peer.ip);
  if (ip.family != common::IpFamily::kV4 || peer.port == 0 || local_port == 0) {
    co_return guard_closed_error();
  }
  tcp::socket lease(io_);
  const asio::any_io_executor executor = lease.get_executor();
  bool expired = false;
  // Closing the socket makes the pending operation finish with an error, and that resumes the
  // coroutine. The references point into the coroutine's own frame, so each watch must be gone
  // before the coroutine ends.
  auto cut_off = [&lease, &expired] {
    expired = true;
    close_quietly(lease);
  };

  auto watch = timers_->after(executor, kGuardConnectTimeout, cut_off);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), settings_.port);
  auto [connect_error] = co_await lease.async_connect(endpoint, engine::kAsTuple);
  // Dropped before `expired` is read, so the time limit can no longer close the socket once the
  // check has been made.
  watch.reset();
  // Tested before the connect error, because a connect that was cut off reports the closed socket
  // rather than a time-out.
  if (expired) {
    co_return engine::Error::from(std::make_error_code(std::errc::timed_out), "connect");
  }
  if (connect_error) co_return engine::Error::from(connect_error, "connect");

  auto request =
      guard_request_bytes(settings_.key, protocol, local_port,
                          {ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, peer.port);
  watch = timers_->after(executor, kGuardExchangeTimeout, cut_off);
  auto [write_error, written] =
      co_await asio::async_write(lease, asio::buffer(request), engine::kAsTuple);
  // The request contains the key, so it is wiped as soon as the write ends, whether or not the
  // write succeeded.
  common::secure_wipe(request.data(), request.size());
  std::uint8_t answer = 0;
  // A failed write skips the read and is carried to the common check below, where `answer` is
  // still 0.
  std::error_code read_error = write_error;
  if (!write_error) {
    auto [ec, got] = co_await asio::async_read(lease, asio::buffer(&answer, 1), engine::kAsTuple);
    read_error = ec;
  }
  watch.reset();
  if (expired || read_error || answer != kGuardGrantedByte) {
    close_quietly(lease);
    co_return guard_closed_error();
  }
  // The connection is handed over still open, because closing it gives the grant back.
  co_return std::move(lease);
}

asio::awaitable<engine::Status> SplitGuardClient::hold_and_ask(
    engine::SocketInfo socket, engine::SocketAddress peer,
    std::shared_ptr<std::optional<tcp::socket>> lease) {
  // The port has to be known before asking, since the request names it.
  auto port = reserve_split_port(socket.handle, socket.network, settings_.source);
  if (!port) co_return std::move(port).error();
  const std::uint8_t protocol =
      socket.network == engine::Network::kTcp ? kGuardProtocolTcp : kGuardProtocolUdp;
  auto granted = co_await acquire(protocol, *port, peer);
  if (!granted) co_return std::move(granted).error();
  // Filled in only after a grant, so an empty value tells dial() that there is no lease.
  lease->emplace(std::move(*granted));
  co_return engine::Status();
}

asio::awaitable<engine::Outcome<engine::ConnectionPtr>> SplitGuardClient::dial(
    engine::SystemDialer& dialer, engine::Network network, const engine::Destination& destination) {
  const auto ip = ipv4_peer(destination);
  if (is_unspecified(settings_.source) || !ip) co_return guard_closed_error();
  const engine::SocketAddress peer{*ip, destination.port};

  // The dialer's own IPv4 settings (interface, time-outs, its steps first), bound to the source.
  engine::DialSettings settings = dialer.settings(common::IpFamily::kV4);
  settings.local_address = settings_.source;
  // Port 0 leaves the choice to the reservation step.
  settings.local_port = 0;
  // The lease is created in a step that the dialer runs but is needed after the dial returns, so
  // both sides share this holder.
  auto lease = std::make_shared<std::optional<tcp::socket>>();
  settings.waiting_control.push_back([this, peer, lease](const engine::SocketInfo& socket) {
    return hold_and_ask(socket, peer, lease);
  });

  auto connection = co_await dialer.dial_with(settings, network, peer);
  if (!connection) {
    // The grant may have been given before the connect failed. Its lease is closed here so that
    // the grant does not outlast the socket.
    if (*lease) close_quietly(**lease);
    co_return std::move(connection).error();
  }
  // A connection that came back without a lease is closed rather than handed out unguarded.
  if (!*lease) {
    (*connection)->close();
    co_return guard_closed_error();
  }
  co_return engine::ConnectionPtr(new GrantedConnection(std::move(*connection), std::move(**lease),
                                                        network == engine::Network::kTcp));
}

asio::awaitable<engine::Outcome<engine::PacketConnectionPtr>> SplitGuardClient::listen_packet(
    engine::SystemDialer& dialer, const engine::Destination& destination) {
  const auto ip = ipv4_peer(destination);
  if (is_unspecified(settings_.source) || !ip) co_return guard_closed_error();

  engine::DialSettings settings = dialer.listen_settings(common::IpFamily::kV4);
  settings.local_address = settings_.source;
  settings.local_port = 0;
  // Added after the dialer's own control steps; on Linux this call does nothing.
  settings.control.push_back(
      [](const engine::SocketInfo& socket) { return set_exclusive_address_use(socket.handle); });
  auto packet = dialer.listen_with(settings, common::IpFamily::kV4);
  if (!packet) co_return std::move(packet).error();

  const auto local = (*packet)->local_address();
  // If the local address cannot be read, port 0 is passed on. acquire() refuses that without
  // asking, and the socket is closed below.
  auto granted = co_await acquire(kGuardProtocolUdp, local ? local->port : std::uint16_t{0},
                                  {*ip, destination.port});
  if (!granted) {
    (*packet)->close();
    co_return std::move(granted).error();
  }
  co_return engine::PacketConnectionPtr(
      new GrantedPacketConnection(std::move(*packet), std::move(*granted)));
}

std::optional<std::string> environment_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  // A variable that is set but empty gives an empty string, not nothing, so it reaches the parser
  // and is rejected there.
  return std::string(value);
}

engine::Status configure_split_guard(engine::SystemDialer& dialer,
                                     const EnvironmentReader& environment,
                                     std::shared_ptr<GuardTimers> timers) {
  auto value = environment(kSplitGuardVariable);
  if (!value) return {};
  auto parsed = parse_split_guard(*value);
  // The text holds the key, so the whole buffer is wiped up to its capacity, and before the error
  // check, so that a malformed value is wiped too.
  common::secure_wipe(value->data(), value->capacity());
  if (!parsed) return std::move(parsed).error();
  dialer.set_interceptor(
      std::make_shared<SplitGuardClient>(dialer.io(), std::move(*parsed), std::move(timers)));
  return {};
}

void install_split_guard(engine::Context& ctx, EnvironmentReader environment,
                         std::shared_ptr<GuardTimers> timers) {
  auto hooks = ctx.ensure<engine::DirectOutboundHooks>();
  hooks->on_create.push_back([environment = std::move(environment), timers = std::move(timers)](
                                 const std::string& tag, engine::SystemDialer& dialer) {
    // Other tags succeed at once, without reading the variable.
    if (tag != "physical" && tag != "site-physical-v4") return engine::Status();
    // A failed status makes the creation of the outbound fail, so a malformed value does not lead
    // to an unguarded dialer.
    return configure_split_guard(dialer, environment, timers);
  });
}

}  // namespace ovrim::routing_core
