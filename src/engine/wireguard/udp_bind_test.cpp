/*
 * Runs the datagram bind over real loopback sockets, first alone and then beneath two whole
 * devices. The first two tests send from one bind to another in the same thread and compare sizes,
 * bytes, order and sender. The last one puts a client and a server device on two binds, lets
 * runners drive them, and passes one packet each way while a reporter collects the client's
 * stages. Ports come from the system, so a receiver has to be open before its address is known.
 */
#include "engine/wireguard/udp_bind.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/wireguard/device.hpp"
#include "engine/wireguard/diagnostic_bind.hpp"
#include "engine/wireguard/packet_build.hpp"
#include "engine/wireguard/runner.hpp"
#include "engine/wireguard/test_doubles.hpp"
#include "engine/wireguard/test_hex.hpp"

namespace ovrim::engine::wireguard {
namespace {

using namespace std::chrono_literals;

// Port 0 is a placeholder: open_both replaces it with the port of `b`, and callers take a 0 left
// in place as a failed open.
const Endpoint kLoopback{common::IpAddress::v4({127, 0, 0, 1}), 0};

// Opens both binds on ports the system picks; the loopback address of `b` (port 0 on failure).
Endpoint open_both(UdpBind& a, UdpBind& b, std::uint16_t& a_port) {
  auto pa = a.open(0);
  auto pb = b.open(0);
  Endpoint to = kLoopback;
  if (!pa || !pb) return to;
  a_port = *pa;
  to.port = *pb;
  return to;
}

TEST(UdpBind, CarriesABatchOverLoopbackAndReportsTheSender) {
  UdpBind a;
  UdpBind b;
  std::uint16_t pa = 0;
  const Endpoint to = open_both(a, b, pa);
  ASSERT_NE(to.port, 0);
  ASSERT_NE(pa, 0);
  const std::uint8_t m1[] = {1, 0, 0, 0, 9};
  // One byte shorter than m1, so where segmented sends are in use both fit one message: the
  // segment size is 5, and the 4-byte datagram ends the run.
  const std::uint8_t m2[] = {4, 0, 0, 0};
  const std::span<const std::uint8_t> messages[] = {m1, m2};
  ASSERT_TRUE(a.send(messages, to));

  std::vector<std::uint8_t> buffers[4];
  Datagram batch[4];
  for (int i = 0; i < 4; ++i) {
    buffers[i].resize(2048);
    batch[i].buffer = buffers[i];
  }
  std::size_t got = 0;
  // A receive may return one datagram or none, so the loop gathers them for at most 50 waits of
  // 100 ms, about 5 seconds. Passing the rest of the batch keeps the entries already filled.
  for (int tries = 0; tries < 50 && got < 2; ++tries) {
    auto n = b.receive(std::span(batch + got, 4 - got), 100ms);
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
  }
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(batch[0].size, sizeof(m1));
  EXPECT_EQ(batch[0].buffer[4], 9);
  EXPECT_EQ(batch[1].size, sizeof(m2));
  EXPECT_EQ(batch[0].from.address, kLoopback.address);  // unmapped from the dual-stack socket
  EXPECT_EQ(batch[0].from.port, pa);

  // Nothing more: the wait ends at its bound with no datagrams.
  auto none = b.receive(batch, 10ms);
  // A timeout is a success with a count of 0, not an error.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// Runs of equal datagrams leave as segmented messages and may arrive coalesced; either way every
// datagram comes out whole, in order, with its own size, across receives that take a few at a time.
TEST(UdpBind, RunsOfDatagramsArriveWholeAndInOrderAcrossSmallBatches) {
  UdpBind a;
  UdpBind b;
  std::uint16_t pa = 0;
  const Endpoint to = open_both(a, b, pa);
  ASSERT_NE(to.port, 0);
  // Full-size runs broken by a shorter datagram, tiny ones, and one larger than a run's segment.
  std::vector<std::size_t> sizes(60, 1412);
  sizes.push_back(700);
  sizes.insert(sizes.end(), 20, 1412);
  sizes.insert(sizes.end(), 3, 32);
  sizes.push_back(9000);
  sizes.push_back(1412);
  std::vector<std::vector<std::uint8_t>> sent;
  // The index's low byte fills the datagram and its high byte goes first, so a lost, swapped or
  // wrongly cut one differs from its neighbours. With 86 datagrams the first byte is 0 and the
  // others equal i.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> m(sizes[i], static_cast<std::uint8_t>(i));
    m[0] = static_cast<std::uint8_t>(i >> 8);
    sent.push_back(std::move(m));
  }
  std::vector<std::span<const std::uint8_t>> messages(sent.begin(), sent.end());
  // In segmented form this makes five runs: 46 datagrams of 1412 (64952 bytes, as a 47th would
  // pass 65000), 14 more closed by the 700, 20 closed by the first 32, the two other 32s, and 9000
  // closed by the last 1412. All 124168 bytes leave before the first receive, so they have to wait
  // in the receiving socket's buffer.
  ASSERT_TRUE(a.send(messages, to));

  std::vector<std::vector<std::uint8_t>> buffers(5, std::vector<std::uint8_t>(65535));
  std::vector<std::vector<std::uint8_t>> received;
  // The deadline turns a lost datagram into a failed count below instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    Datagram batch[5];
    // Buffers are set anew each round because a coalesced receive replaces the entries with ones
    // that point into the bind's own memory.
    for (int i = 0; i < 5; ++i) batch[i].buffer = buffers[i];
    auto n = b.receive(batch, 100ms);
    ASSERT_TRUE(n) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(batch[i].from.port, pa);
      // Copied before the next receive, which may reuse the memory.
      received.emplace_back(batch[i].buffer.begin(), batch[i].buffer.begin() + batch[i].size);
    }
  }
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << "datagram " << i;
}

// Two devices over real loopback sockets, each run by a runner; the client reads its packets from
// a TUN-like device.
TEST(UdpBind, TwoRunningDevicesHandshakeAndExchangeOverLoopback) {
  const Clock& clock = common::SystemClock::instance();
  UdpBind client_bind;
  UdpBind server_bind;
  test::MemoryTun client_tun;
  test::MemoryPackets server_packets;
  DeviceOptions o;
  o.clock = &clock;
  // The client's observations, from real packets.
  std::mutex seen_mu;
  // Declared ahead of the devices and runners, hence destroyed after them, since the reporter
  // holds references to both the list and its mutex.
  std::vector<std::string> seen;
  DiagnosticReporter report = [&](std::string_view stage, const Error*, std::int64_t) {
    std::lock_guard lock(seen_mu);
    // Repeated stages are dropped, so the final list doesn't depend on how many datagrams were
    // sent.
    if (std::find(seen.begin(), seen.end(), stage) == seen.end()) seen.emplace_back(stage);
  };
  DiagnosticBind client_diag(client_bind, report);
  DeviceOptions co = o;
  co.logger = diagnostic_logger(report, nullptr, nullptr);
  Device client(client_diag, client_tun, co);
  Device server(server_bind, server_packets, o);
  const auto ck = generate_private_key();
  const auto sk = generate_private_key();
  // The client's peer entry has no endpoint here; the server learns that address from the client's
  // handshake.
  ASSERT_TRUE(server.configure("private_key=" + test::hex(sk.view()) + "\npublic_key=" +
                               test::hex(public_key_of(ck)) + "\nallowed_ip=10.99.0.2/32\n"));
  DeviceRunner server_runner(server, nullptr);
  // The server starts first because the client's endpoint line needs the port it listens on.
  ASSERT_TRUE(server_runner.start());
  ASSERT_TRUE(client.configure(
      "private_key=" + test::hex(ck.view()) + "\npublic_key=" + test::hex(public_key_of(sk)) +
      "\nendpoint=127.0.0.1:" + std::to_string(server.port()) + "\nallowed_ip=10.99.0.0/24\n"));
  DeviceRunner client_runner(client, &client_tun);
  ASSERT_TRUE(client_runner.start());

  const std::uint8_t question[] = {'q'};
  client_tun.inject(build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, question));
  std::vector<std::vector<std::uint8_t>> at_server;
  for (int i = 0; i < 500 && at_server.empty(); ++i) {
    at_server = server_packets.take();
    if (at_server.empty()) std::this_thread::sleep_for(10ms);
  }
  const std::uint8_t answer[] = {'a'};
  // The server's runner has no TUN, so the test hands over the answer directly. It comes after the
  // wait above, when a session normally exists.
  server.send_packet(build_udp4({10, 99, 0, 1}, 53, {10, 99, 0, 2}, 4000, answer));
  std::vector<std::vector<std::uint8_t>> at_client;
  for (int i = 0; i < 500 && at_client.empty(); ++i) {
    at_client = client_tun.written.take();
    if (at_client.empty()) std::this_thread::sleep_for(10ms);
  }
  // Both runners stop before `seen` is read below without its lock.
  client_runner.stop();
  server_runner.stop();
  EXPECT_EQ(client_runner.failure(), "");
  EXPECT_EQ(server_runner.failure(), "");
  ASSERT_EQ(at_server.size(), 1u);
  EXPECT_EQ(at_server[0], build_udp4({10, 99, 0, 2}, 4000, {10, 99, 0, 1}, 53, question));
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(at_client[0], build_udp4({10, 99, 0, 1}, 53, {10, 99, 0, 2}, 4000, answer));
  // Stages can first appear in varying order, so the list is sorted to match the alphabetical one
  // expected.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"wgBind", "wgHandshakeComplete", "wgHandshakeResponse",
                                            "wgHandshakeSend", "wgReceive", "wgSend"}));
}

}  // namespace
}  // namespace ovrim::engine::wireguard
