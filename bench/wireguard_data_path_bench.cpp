// The tunnel's data path on one core: sealing and opening in place, and a whole packet from one
// device's packet side to the other device's packet interface (route, pad, encrypt, frame, parse,
// decrypt, replay check, source check). "allocs_per_packet" counts heap allocations per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/hex.hpp"
#include "engine/wireguard/crypto.hpp"
#include "engine/wireguard/device.hpp"
#include "engine/wireguard/packet_build.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ovrim::engine;
using namespace ovrim::engine::wireguard;

// Delivers every datagram straight into the other device, or queues it while the handshake runs.
class DirectBind final : public Bind {
 public:
  Outcome<std::uint16_t> open(std::uint16_t) override { return std::uint16_t{51820}; }
  Outcome<std::size_t> receive(std::span<Datagram>, std::chrono::milliseconds) override {
    return std::size_t{0};
  }
  Status send(std::span<const std::span<const std::uint8_t>> messages, const Endpoint&) override {
    for (auto m : messages) {
      if (target != nullptr) {
        std::memcpy(buffer.data(), m.data(), m.size());
        target->receive_datagram(std::span(buffer.data(), m.size()), from);
      } else {
        queued.emplace_back(m.begin(), m.end());
      }
    }
    return {};
  }
  std::size_t batch_size() const override { return 1; }
  void close() override {}

  Device* target = nullptr;
  Endpoint from;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(70000);
  std::deque<std::vector<std::uint8_t>> queued;
};

class CountingPackets final : public PacketInterface {
 public:
  Status write(std::span<const std::uint8_t> p) override {
    bytes += p.size();
    ++packets;
    return {};
  }
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) {
    s.push_back(ovrim::common::kLowerHexDigits[c >> 4]);
    s.push_back(ovrim::common::kLowerHexDigits[c & 15]);
  }
  return s;
}

const Endpoint kClientAt{ovrim::common::IpAddress::v4({192, 0, 2, 2}), 40000};
const Endpoint kServerAt{ovrim::common::IpAddress::v4({192, 0, 2, 1}), 51820};

// Gives both devices fresh keys, makes each the other's peer and brings both up.
void pair_up(Device& client, Device& server) {
  const auto ck = generate_private_key();
  const auto sk = generate_private_key();
  (void)client.configure("private_key=" + hex(ck.view()) +
                         "\npublic_key=" + hex(public_key_of(sk)) +
                         "\nendpoint=192.0.2.1:51820\nallowed_ip=10.99.0.0/24\n");
  (void)server.configure("private_key=" + hex(sk.view()) +
                         "\npublic_key=" + hex(public_key_of(ck)) + "\nallowed_ip=10.99.0.2/32\n");
  (void)client.up();
  (void)server.up();
}

// Carries the handshake and what it releases by hand, waiting `settle` before each hand-over so
// that devices with workers have sent what they queued.
void carry_handshake(Device& client, DirectBind& client_bind, Device& server,
                     DirectBind& server_bind, std::chrono::milliseconds settle) {
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(settle);
    auto to_server = std::move(client_bind.queued);
    client_bind.queued.clear();
    for (auto& d : to_server) server.receive_datagram(d, kClientAt);
    std::this_thread::sleep_for(settle);
    auto to_client = std::move(server_bind.queued);
    server_bind.queued.clear();
    for (auto& d : to_client) client.receive_datagram(d, kServerAt);
  }
  std::this_thread::sleep_for(settle);
}

void BM_SealInPlace(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SymmetricKey key;
  TransportCipher cipher;
  cipher.set_key(key);
  std::vector<std::uint8_t> buf(size + kTagSize, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    cipher.seal(counter++, {}, buf, size);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SealInPlace)->Arg(64)->Arg(1420);

void BM_OpenInPlace(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SymmetricKey key;
  TransportCipher cipher;
  cipher.set_key(key);
  std::vector<std::uint8_t> sealed(size + kTagSize, 0x5a);
  cipher.seal(0, {}, sealed, size);
  std::vector<std::uint8_t> buf(sealed.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    if (!cipher.open(0, {}, buf)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OpenInPlace)->Arg(64)->Arg(1420);

void BM_DevicePacketEndToEnd(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  ovrim::common::ManualClock clock;
  DirectBind client_bind;
  DirectBind server_bind;
  CountingPackets client_packets;
  CountingPackets server_packets;
  DeviceOptions co;
  co.clock = &clock;
  DeviceOptions so = co;
  Device client(client_bind, client_packets, co);
  Device server(server_bind, server_packets, so);
  pair_up(client, server);
  std::vector<std::uint8_t> payload(size - 28, 0x33);
  const auto packet = build_udp4({10, 99, 0, 2}, 40000, {10, 99, 0, 1}, 53, payload);
  client.send_packet(packet);
  carry_handshake(client, client_bind, server, server_bind, std::chrono::milliseconds(0));
  client_bind.target = &server;
  client_bind.from = kClientAt;
  const auto before_packets = server_packets.packets;
  const auto before_allocs = g_allocations.load();
  for (auto _ : state) client.send_packet(packet);
  const auto allocs = g_allocations.load() - before_allocs;
  if (server_packets.packets - before_packets != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("packets lost");
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocs) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DevicePacketEndToEnd)->Arg(128)->Arg(1420);

// Packets written from the workers of a device, counted for the benchmark's thread.
class AtomicCountingPackets final : public PacketInterface {
 public:
  Status write(std::span<const std::uint8_t>) override {
    packets.fetch_add(1, std::memory_order_release);
    return {};
  }
  std::atomic<std::uint64_t> packets{0};
};

// 1420-byte packets in batches of 32 (as the TUN reader hands them over) from one device to the
// other, both sealing and opening on `range(0)` worker threads (0: the calling thread). Each
// iteration is one batch; the time includes waiting for the last packet to arrive.
void BM_DeviceBatchesThroughWorkers(benchmark::State& state) {
  constexpr std::size_t kBatch = 32;
  const auto workers = static_cast<std::size_t>(state.range(0));
  ovrim::common::ManualClock clock;
  DirectBind client_bind;
  DirectBind server_bind;
  CountingPackets client_packets;
  AtomicCountingPackets server_packets;
  DeviceOptions co;
  co.clock = &clock;
  co.crypto_workers = workers;
  DeviceOptions so = co;
  Device client(client_bind, client_packets, co);
  Device server(server_bind, server_packets, so);
  pair_up(client, server);
  std::vector<std::uint8_t> payload(1420 - 28, 0x33);
  auto packet = build_udp4({10, 99, 0, 2}, 40000, {10, 99, 0, 1}, 53, payload);
  // The staged packet leaves on a worker once the session exists: each round waits for them.
  client.send_packet(packet);
  carry_handshake(client, client_bind, server, server_bind, std::chrono::milliseconds(50));
  client_bind.target = &server;
  client_bind.from = kClientAt;
  std::vector<PacketBuffer> batch(kBatch, PacketBuffer{packet, packet.size()});
  const auto before = server_packets.packets.load();
  for (auto _ : state) client.send_packets(batch);
  const auto expected = before + static_cast<std::uint64_t>(state.iterations()) * kBatch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_packets.packets.load(std::memory_order_acquire) < expected &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  if (server_packets.packets.load() != expected) state.SkipWithError("packets lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * packet.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_DeviceBatchesThroughWorkers)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
