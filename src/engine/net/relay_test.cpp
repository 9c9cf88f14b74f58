/*
 * Runs the relay between real sockets and checks that a half-close reaches the server while the
 * reply still flows back. `half_close_exchange` builds both ends, runs client, server and relay
 * together on one context and returns what each saw. The first two tests call it with a bare and
 * with a counting outbound connection. The last one runs no traffic: it stacks stub wrappers and
 * checks where the search for a half-close stops.
 */
#include "engine/net/relay.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "engine/core/runtime.hpp"
#include "engine/net/test_peers.hpp"
#include "engine/net/traffic.hpp"

namespace ovrim::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Outcomes {
  std::string request_seen;
  bool server_saw_end_first = false;
  std::string reply_seen;
  RelayResult relay;
};

// client -> [inbound | relay | outbound] -> server. The client sends a request and half-closes;
// the server reads to the end, then sends a large reply and closes.
asio::awaitable<Outcomes> half_close_exchange(asio::io_context& io, std::size_t reply_bytes,
                                              std::shared_ptr<TrafficManager> traffic) {
  test::Listener front(io), back(io);
  auto client = co_await test::connect_to(io, front.address());
  auto inbound = co_await front.accept();
  auto outbound_socket = co_await test::connect_to(io, back.address());
  auto server = co_await back.accept();
  // Without a traffic manager the relay gets the plain socket connection.
  std::shared_ptr<Connection> outbound = outbound_socket;
  if (traffic) {
    // The socket is moved out into a new connection that the counting wrapper owns, so
    // `outbound_socket` must not be used afterwards.
    outbound = std::make_shared<TrackedConnection>(
        std::make_unique<TcpConnection>(std::move(outbound_socket->socket())), traffic,
        traffic->open("tcp", "server", "direct", "final"));
  }
  Outcomes out;
  // These closures are named locals because their coroutines reach the captures through them; a
  // temporary closure would be gone before its coroutine resumed.
  auto client_side = [&]() -> asio::awaitable<void> {
    co_await client->write_all(asio::buffer(std::string("request bytes")));
    client->half_close();
    auto [reply, ec] = co_await test::read_to_end(*client);
    out.reply_seen = reply;
  };
  auto server_side = [&]() -> asio::awaitable<void> {
    // This returns only once the client's half-close has come through the relay, so the whole
    // reply travels over a flow that is already closed one way.
    auto [request, ec] = co_await test::read_to_end(*server);
    out.request_seen = request;
    out.server_saw_end_first = ec == asio::error::eof;
    const std::string reply(reply_bytes, 'r');
    co_await server->write_all(asio::buffer(reply));
    server->close();
  };
  auto relayed = [&]() -> asio::awaitable<void> { out.relay = co_await relay(inbound, outbound); };
  co_await (client_side() && server_side() && relayed());
  co_return out;
}

TEST(Relay, AClientThatHalfClosesReceivesTheWholeReply) {
  Runtime runtime;
  // 3145735 bytes: 96 relay buffers of 32 KiB and 7 bytes more, so the reply needs many rounds of
  // the copy loop and does not end on a buffer boundary.
  const std::size_t reply_bytes = 3 * 1024 * 1024 + 7;
  const auto out = runtime.run(half_close_exchange(runtime.io(), reply_bytes, nullptr));
  EXPECT_EQ(out.request_seen, "request bytes");
  EXPECT_TRUE(out.server_saw_end_first) << "the server saw the half-close before it replied";
  EXPECT_EQ(out.reply_seen.size(), reply_bytes);
  // The error codes must be empty: a clean end of stream is no failure in either direction.
  EXPECT_FALSE(out.relay.upload);
  EXPECT_FALSE(out.relay.download);
}

TEST(Relay, HalfClosesThroughACountingWrapperAndCountsTheBytes) {
  Runtime runtime;
  auto traffic = std::make_shared<TrafficManager>();
  const auto out = runtime.run(half_close_exchange(runtime.io(), 100000, traffic));
  EXPECT_EQ(out.reply_seen.size(), 100000u);
  // 13 bytes, counted on the outbound side, where the relay writes the request and reads the
  // reply.
  EXPECT_EQ(traffic->upload_total(), std::string("request bytes").size());
  EXPECT_EQ(traffic->download_total(), 100000u);
  EXPECT_TRUE(traffic->connections().empty()) << "a closed flow leaves the list";
}

// A wrapper whose own half-close must be used instead of the socket's beneath it.
class SealingWrapper final : public Connection {
 public:
  // The wrapped connection is not owned; in the test below it is a local declared earlier, so it
  // outlives the wrapper.
  explicit SealingWrapper(Connection* inner) : inner_(inner) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{}; }
  asio::awaitable<IoResult> write_all(asio::const_buffer) override { co_return IoResult{}; }
  void close() override {}
  bool offers_half_close() const override { return true; }
  Connection* underlying() override { return inner_; }

 private:
  Connection* inner_;
};

// Offers no half-close of its own, so the search has to pass through it to `underlying`.
class PlainWrapper final : public Connection {
 public:
  explicit PlainWrapper(Connection* inner) : inner_(inner) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{}; }
  asio::awaitable<IoResult> write_all(asio::const_buffer) override { co_return IoResult{}; }
  void close() override {}
  Connection* underlying() override { return inner_; }

 private:
  Connection* inner_;
};

TEST(Relay, TheFirstWrapperThatOffersAHalfCloseIsUsed) {
  asio::io_context io;
  asio::ip::tcp::socket tcp(io, asio::ip::tcp::v4());
  TcpConnection socket{std::move(tcp)};
  PlainWrapper plain(&socket);
  PlainWrapper outer(&plain);
  // The walk goes outer, plain, socket and stops at the first that offers a half-close.
  EXPECT_EQ(find_half_closer(outer), &socket);
  SealingWrapper sealing(&plain);
  PlainWrapper around(&sealing);
  // Here it stops at `sealing`, although the socket further down offers a half-close too.
  EXPECT_EQ(find_half_closer(around), &sealing);
  asio::ip::udp::socket udp(io, asio::ip::udp::v4());
  DatagramConnection datagram{std::move(udp)};
  PlainWrapper none(&datagram);
  // Neither the wrapper nor the datagram connection offers one, so the chain runs out.
  EXPECT_EQ(find_half_closer(none), nullptr);
}

}  // namespace
}  // namespace ovrim::engine
