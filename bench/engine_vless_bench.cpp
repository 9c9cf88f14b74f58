// One TCP flow's throughput through the VLESS outbound over REALITY (with Vision) against the
// plain TLS 1.3 stream of the same REALITY handshake, both to one instance of the independent
// test server on loopback, which reads and drops what it gets and answers once it has it all.
// As root the flows run on the loopback of a network namespace of their own. The server is a
// Python program, so it bounds both throughputs alike; the client's CPU time per GiB shows what
// the VLESS framing costs this side.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/runtime.hpp"
#include "engine/reality/connect.hpp"
#include "engine/vless/linux/reality_peer.hpp"
#include "engine/vless/vless_outbound.hpp"
#include "tests/support/netns.hpp"

namespace {

using namespace ovrim::engine;

constexpr const char* kShortId = "5a5a";
constexpr std::size_t kChunk = 64 * 1024;

// The namespace (as root), the server and the settings both flows use.
struct Bench {
  Bench() {
    if (ns.ok()) {
      ns.ip({"link", "set", "lo", "up"});
      scope.emplace(ns);
    }
    // The server script is found through the source folder, as the tests find it.
    ::setenv("OVRIM_SOURCE_DIR", OVRIM_SOURCE_ROOT, 0);
    runtime = std::make_unique<Runtime>();
    peer.emplace(kShortId, std::vector<std::string>{"--sink"});
    reality.server_name = peer->options.server_name;
    reality.public_key = wireguard::public_key_of(peer->key);
    reality.short_id = *reality::parse_short_id(kShortId);
  }
  ovrim::testing::NetNamespace ns{"bench"};
  std::optional<ovrim::testing::NamespaceScope> scope;
  std::unique_ptr<Runtime> runtime;
  std::optional<vless::test::RealityPeer> peer;
  reality::RealitySettings reality;
};

Bench& bench() {
  static Bench b;
  return b;
}

// Sends `prefix`, an 8-byte length and that many bytes, then waits for the server's answer.
asio::awaitable<std::string> send_all(Connection& c, std::vector<std::uint8_t> prefix,
                                      std::uint64_t total) {
  for (int i = 7; i >= 0; --i) prefix.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
  std::vector<std::uint8_t> chunk(kChunk, 0x61);
  if (auto r = co_await c.write_all(asio::buffer(prefix)); r.ec) co_return "write failed";
  for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
    if (auto r = co_await c.write_all(asio::buffer(chunk.data(), n)); r.ec)
      co_return "write failed";
  }
  char answer = 0;
  const auto r = co_await c.read_some(asio::buffer(&answer, 1));
  c.close();
  if (r.ec || answer != 'k') co_return "no answer";
  co_return "";
}

asio::awaitable<std::string> plain_flow(std::uint64_t total) {
  auto& b = bench();
  SystemDialer dialer(b.runtime->io(), DirectOutboundOptions{}, nullptr);
  auto tcp = co_await dialer.dial(Network::kTcp, Destination::address(IpAddress::v4({127, 0, 0, 1}),
                                                                      b.peer->options.server_port));
  if (!tcp) co_return tcp.error().text();
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  auto tls = co_await reality::reality_connect(std::move(*tcp), b.reality, now);
  if (!tls) co_return tls.error().text();
  // 0xff in place of the VLESS version: a bare stream inside the TLS session. Named before the
  // co_await: GCC 12 mishandles temporaries made within a co_await expression.
  std::vector<std::uint8_t> marker(1, 0xff);
  co_return co_await send_all(**tls, std::move(marker), total);
}

asio::awaitable<std::string> vless_flow(std::uint64_t total) {
  auto& b = bench();
  vless::VlessOutbound out(b.runtime->io(), "vpn", b.peer->options);
  auto flow = co_await out.dial(Network::kTcp, Destination::name("sink.example", 9));
  if (!flow) co_return flow.error().text();
  std::vector<std::uint8_t> no_prefix;
  co_return co_await send_all(**flow, std::move(no_prefix), total);
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void run(benchmark::State& state, asio::awaitable<std::string> (*flow)(std::uint64_t)) {
  const auto total = static_cast<std::uint64_t>(state.range(0)) << 20;
  auto& b = bench();
  if (b.peer->options.server_port == 0) {
    state.SkipWithError("the test server did not start");
    return;
  }
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const std::string error = b.runtime->run(flow(total));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  // The client's own cost (every thread of this process, not the server's), which the server's
  // pace does not bound.
  const double gib = static_cast<double>(state.iterations() * total) / double(1 << 30);
  state.counters["client_cpu_s_per_GiB"] = (process_cpu_seconds() - cpu_before) / gib;
}

void BM_PlainTls13Stream(benchmark::State& s) { run(s, plain_flow); }
void BM_VlessRealityVisionStream(benchmark::State& s) { run(s, vless_flow); }

// MiB per flow; each flow is one connection with its handshake.
BENCHMARK(BM_PlainTls13Stream)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlessRealityVisionStream)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
