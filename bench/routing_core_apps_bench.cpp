// Process attribution: a flow's owner, identity and path with warm caches (target: at least
// 1,000,000 lookups per second), the rule set's answer for a flow it has decided within the last
// second, and a lookup that has to read the system's socket table afresh.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "common/clock.hpp"
#include "platform/attribution/process_tables.hpp"
#include "routing_core/apps/cached_app_system.hpp"
#include "routing_core/apps/process_decisions.hpp"
#include "routing_core/apps/socket_tables.hpp"

namespace {

using namespace ovrim;
using routing_core::AppFlowKey;

// A UDP socket of this process bound on loopback, so the tables hold a row for it.
class HeldSocket {
 public:
  HeldSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~HeldSocket() { ::close(fd_); }
  AppFlowKey key() const {
    AppFlowKey k;
    k.network = engine::Network::kUdp;
    k.source = engine::SocketAddress{*common::parse_ip("127.0.0.1"), port_};
    k.destination = engine::SocketAddress{*common::parse_ip("127.0.0.1"), 53};
    return k;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Attribution {
  common::ManualClock clock{common::Clock::MonotonicTime(std::chrono::hours(1)), {}};
  std::shared_ptr<routing_core::CachedAppSystem> system =
      std::make_shared<routing_core::CachedAppSystem>(
          std::make_shared<routing_core::WindowsAppSystem>(
              platform::attribution::system_process_tables(), clock),
          clock);
};

// Owner from a table snapshot under 25 ms old, identity and path from the 500 ms caches.
void BM_WarmAttribution(benchmark::State& state) {
  HeldSocket socket;
  Attribution a;
  const auto key = socket.key();
  for (auto _ : state) {
    auto owners = a.system->owners(key.network, key.source, key.destination);
    if (!owners) {
      state.SkipWithError("socket not found");
      break;
    }
    auto identity = a.system->identity(owners->front());
    auto path = a.system->path_for(owners->front(), *identity);
    benchmark::DoNotOptimize(path);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmAttribution)->Threads(1)->Threads(4);

// A flow decided within the last second: the rule sets' hot path.
void BM_WarmFlowDecision(benchmark::State& state) {
  HeldSocket socket;
  Attribution a;
  routing_core::ProcessDecisions decisions;
  const auto key = socket.key();
  const routing_core::PathPredicate never = [](const std::string&) { return false; };
  const auto first = decisions.match_flow(*a.system, key, never, 0);
  decisions.store_flow(key, first.matched, a.clock.monotonic_now(), 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(decisions.cached_flow(key, a.clock.monotonic_now(), 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmFlowDecision)->Threads(1)->Threads(4);

// Every lookup finds its snapshot too old and reads the IPv4 UDP table again (sock_diag and the
// owners' descriptors under /proc).
void BM_ColdTableRead(benchmark::State& state) {
  HeldSocket socket;
  Attribution a;
  const auto key = socket.key();
  for (auto _ : state) {
    a.clock.advance(std::chrono::milliseconds(30));
    auto owners = a.system->owners(key.network, key.source, key.destination);
    if (!owners) {
      state.SkipWithError("socket not found");
      break;
    }
    benchmark::DoNotOptimize(owners);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColdTableRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
