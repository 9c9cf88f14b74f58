// Grants per second of the split guard on the Linux filter store: a client connects, sends its
// request, reads the grant (both permits added) and closes; `held` grants stay open meanwhile.

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <filesystem>
#include <random>
#include <thread>

#include "connection/protection/protection_filters.hpp"
#include "connection/split_guard/split_guard.hpp"
#include "platform/linux/filter_store.hpp"

namespace {

using asio::ip::tcp;
using namespace ovrim;

// A split guard with its filter store, served by two io threads and a blocking pool, and the
// client side of a grant in acquire().
struct Server {
  Server() {
    dir = std::filesystem::temp_directory_path() /
          ("ovrim-guard-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    store = platform::linux_impl::FilterStore::create(dir / "filters");
    (void)store->open_session(platform::SessionKind::kPersistent)
        ->add_sublayer(connection::protection_sublayer());
    // The io threads run before the guard is opened, so anything posted to the executor meanwhile
    // is served.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    connection::GuardRuntime rt{io.get_executor(), blocking.get_executor()};
    auto opened = connection::open_split_guard(
        rt, store->open_session(platform::SessionKind::kDynamic),
        store->open_session(platform::SessionKind::kDynamic), 0xC0000205, 7);
    if (!opened.ok()) std::abort();
    guard = std::move(opened).value();
    connection::prune_guard_leases(*guard);
  }
  ~Server() {
    // The guard goes first, while the io threads and the pool can still run its work. Only then is
    // the loop released, stopped and joined.
    guard.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking.join();
    std::filesystem::remove_all(dir);
  }

  // Connects and reads the grant; the socket is the lease.
  tcp::socket acquire(asio::io_context& client, std::uint16_t local_port) {
    // The request starts with the guard's key, and nine more bytes follow from offset 32, so the
    // key must not exceed 32 bytes. The port is sent high byte first: 20000 becomes 78, 32.
    std::array<std::uint8_t, connection::kGuardRequestSize> b{};
    std::copy(guard->key.begin(), guard->key.end(), b.begin());
    const std::uint8_t rest[] = {17,
                                 static_cast<std::uint8_t>(local_port >> 8),
                                 static_cast<std::uint8_t>(local_port),
                                 93,
                                 184,
                                 216,
                                 34,
                                 1,
                                 187};
    std::copy(std::begin(rest), std::end(rest), b.begin() + 32);
    tcp::socket s(client);
    s.connect({asio::ip::address_v4::loopback(), guard->port});
    asio::write(s, asio::buffer(b));
    std::uint8_t answer = 0;
    // Blocks until the guard has answered, so the time measured covers the whole grant. These
    // calls are synchronous, so the client's io_context is never run.
    asio::read(s, asio::buffer(&answer, 1));
    if (answer != connection::kGuardGranted) std::abort();
    return s;
  }

  std::filesystem::path dir;
  std::shared_ptr<platform::linux_impl::FilterStore> store;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{2};
  std::vector<std::thread> threads;
  std::unique_ptr<connection::SplitGuard> guard;
};

void BM_GrantAndRelease(benchmark::State& state) {
  Server server;
  asio::io_context client;
  // Declared after the server and the client context, so the held sockets close before either is
  // destroyed.
  std::vector<tcp::socket> held;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    held.push_back(server.acquire(client, static_cast<std::uint16_t>(20000 + i)));
  }
  // The loop uses ports 10000 to 19998 and then wraps, while held grants start at 20000 (up to
  // 20255 for 256), so the two sets never overlap.
  std::uint16_t port = 10000;
  for (auto _ : state) {
    tcp::socket lease = server.acquire(client, port++);
    lease.close();
    if (port == 19999) port = 10000;
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because the guard works on other threads, whose time the benchmark thread's
// CPU clock would miss.
BENCHMARK(BM_GrantAndRelease)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
