// DNS answers per second through the TUN inbound's hijack path (goal: at least 20 000 per second
// on the engine's one runtime thread). Runs as root: the engine and its device live in a network
// namespace of the benchmark's own.
//
// BM_DnsThroughTunDevice: a client socket in the namespace keeps 64 queries in flight to the
// tunnel's resolver address; the kernel routes them into the device, the engine reads, answers
// (AAAA for a "sites" name: a predefined answer, no upstream) and writes the answer back.
// BM_DnsHijackPathOnly: the same packets handed straight to the packet path, no device or kernel.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include "engine/instance/engine.hpp"
#include "engine/instance/test_engine.hpp"
#include "tests/support/netns.hpp"

namespace {

using namespace ovrim;
using namespace ovrim::engine;

std::vector<std::uint8_t> query(std::uint16_t id) {
  dns::Message q = dns::make_query("www.example.com", dns::kTypeAaaa);
  q.id = id;
  return *dns::build(q);
}

struct Setup {
  Setup() : ns("bench") {
    scope = std::make_unique<ovrim::testing::NamespaceScope>(ns);
    runtime = std::make_unique<Runtime>();
    ctx = std::make_unique<Context>(*runtime);
    engine = Engine::create(*ctx, test::sample_options(folder, 53, true)).value();
    ok = scope->ok() && static_cast<bool>(runtime->run(engine->start()));
  }
  ~Setup() {
    (void)engine->close();
    engine.reset();
    ctx.reset();
    runtime.reset();
    scope.reset();
  }
  ovrim::testing::NetNamespace ns;
  test::TempFolder folder;
  std::unique_ptr<ovrim::testing::NamespaceScope> scope;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Context> ctx;
  std::unique_ptr<Engine> engine;
  bool ok = false;
};

void BM_DnsThroughTunDevice(benchmark::State& state) {
  Setup s;
  if (!s.ok) {
    state.SkipWithError("no namespace or device (run as root)");
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "172.31.254.2", &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const auto q = query(7);
  constexpr int kWindow = 64;
  for (int i = 0; i < kWindow; ++i) ::send(fd, q.data(), q.size(), 0);
  std::uint8_t buf[1500];
  std::int64_t lost = 0;
  for (auto _ : state) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
      ++lost;  // an answer that never came: keep the window full
    } else {
      benchmark::DoNotOptimize(::recv(fd, buf, sizeof buf, 0));
    }
    ::send(fd, q.data(), q.size(), 0);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_DnsThroughTunDevice)->UseRealTime()->MinTime(2.0);

void BM_DnsHijackPathOnly(benchmark::State& state) {
  Runtime runtime;
  Context ctx(runtime);
  test::TempFolder folder;
  auto engine = Engine::create(ctx, test::sample_options(folder, 53)).value();
  std::uint64_t answered = 0;
  auto path =
      std::make_shared<TunPacketPath>(ctx, engine->shared_router(), ctx.find<dns::DnsRouter>(),
                                      1420, "system", [&](std::span<const std::uint8_t>) {
                                        ++answered;
                                        return 0;
                                      });
  std::vector<std::uint8_t> packet;
  packet::build_udp_packet({*common::parse_ip("172.31.254.1"), 40000},
                           {*common::parse_ip("172.31.254.2"), 53}, query(7), packet);
  constexpr int kBatch = 256;
  for (auto _ : state) {
    runtime.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) path->handle(packet);
      asio::steady_timer timer(runtime.io());
      while (path->pending() > 0) {
        timer.expires_after(std::chrono::microseconds(0));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["answered"] = static_cast<double>(answered);
  (void)engine->close();
}
BENCHMARK(BM_DnsHijackPathOnly)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
