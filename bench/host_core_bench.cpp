// The desktop host's reply path: one state snapshot built and written for a full state, and
// requests per second through handle_host_request for the cheapest operation ("status").

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>

#include "host/core/host_creation.hpp"
#include "host/core/host_request.hpp"
#include "host/core/snapshot.hpp"

namespace {

using namespace ovrim;
using common::json::Value;

Value text(const std::string& s) {
  // Passes pointer and length, so the copy covers the whole string, even past a NUL byte.
  return Value::make_string(common::WipingString(s.data(), s.size()));
}

// Every list at its bound, every state key set, a full device list.
host::HostState full_state() {
  host::HostState state;
  state.preferences = host::default_preferences(host::Language::kEn);
  // An alias into `state`, not a copy: what the loop pushes lands in the preferences that the
  // function returns.
  auto& p = state.preferences;
  for (int i = 0; i < 64; ++i) {
    p.sites.push_back("site" + std::to_string(i) + ".example.com");
    p.hosts.push_back("www.host" + std::to_string(i) + ".example.com");
    p.apps.push_back("C:\\Program Files\\Vendor" + std::to_string(i) + "\\Application.exe");
    p.site_preferences.managed.push_back("managed" + std::to_string(i) + ".example");
    p.site_preferences.veto.push_back("veto" + std::to_string(i) + ".example");
  }
  // Must follow the loop above: it walks the finished `p.apps`, so each application path has an
  // availability entry.
  for (const auto& app : p.apps) state.app_availability[app] = true;
  auto& o = state.object;
  for (const char* key : {"platform", "appVersion", "systemLanguage", "setupState", "username",
                          "access", "countryRanges", "wireguardBackend", "activeTransport",
                          "connectingStage", "deviceID", "grantExpiresAt", "error"}) {
    // The value is built from the key, so "platform" holds "platform-value" and the text lengths
    // vary with the key names.
    host::set_state_text(o, key, std::string(key) + "-value");
  }
  for (const char* key : {"setupComplete", "helperInstalled", "updateRequired",
                          "loginApprovalRequired", "statisticsAvailable", "protectionActive",
                          "remoteUpdateRequired", "appliedCountryRouting"}) {
    host::set_state(o, key, Value::make_bool(true));
  }
  host::set_state(o, "receivedBytes", Value::make_unsigned(123456789));
  host::set_state(o, "sentBytes", Value::make_unsigned(987654321));
  // 100 objects of four fields each. They share one id and one handshake time and differ only in
  // the number that ends the name.
  common::json::Array devices;
  for (int i = 0; i < 100; ++i) {
    common::json::Object d;
    d.push_back({common::WipingString("id"), text("0f8fad5b-d9cb-469f-a165-70867728950e")});
    d.push_back({common::WipingString("name"), text("Windows PC " + std::to_string(i))});
    d.push_back({common::WipingString("status"), text("active")});
    d.push_back({common::WipingString("lastHandshakeAt"), Value::make_unsigned(1800000000)});
    devices.push_back(Value::make_object(std::move(d)));
  }
  host::set_state(o, "devices", Value::make_array(std::move(devices)));
  common::json::Array applied;
  // Copies the sites filled in above, so this list has as many entries as `p.sites` and has to be
  // built after that loop.
  for (const auto& s : p.sites) applied.push_back(text(s));
  host::set_state(o, "appliedSites", Value::make_array(std::move(applied)));
  state.phase = host::HostPhase::kConnected;
  state.service_connected = true;
  return state;
}

// The state of a signed-in user with default preferences.
host::HostState typical_state() {
  host::HostState state;
  state.preferences = host::default_preferences(host::Language::kEn);
  auto& o = state.object;
  for (const char* key : {"platform", "appVersion", "systemLanguage", "setupState", "username",
                          "access", "countryRanges"}) {
    host::set_state_text(o, key, "value");
  }
  for (const char* key : {"setupComplete", "helperInstalled", "updateRequired",
                          "loginApprovalRequired", "statisticsAvailable"}) {
    host::set_state(o, key, Value::make_bool(false));
  }
  // An empty array rather than a missing key: the device list is present but has no entries.
  host::set_state(o, "devices", Value::make_array({}));
  state.phase = host::HostPhase::kDisconnected;
  return state;
}

// Holds one host together with the context it runs on. Members are destroyed in reverse order of
// declaration, so `cell` and `host` go before the folder and the context they were built with.
struct Bench {
  explicit Bench(host::HostState state = full_state()) {
    // Set before make_host, because the callback in `folder` reads this member whenever it is
    // called. The path is only named here, not created.
    folder_path = std::filesystem::temp_directory_path() / "ovrim-host-bench";
    host::HostHooks hooks;
    // Journal events are dropped, so no journal writing enters the figures.
    hooks.journal = [](connection::journal::ServiceEvent) {};
    auto made = host::make_host(context.get_executor(), std::move(hooks), folder, std::move(state));
    host = std::move(made).value();
    cell = std::make_unique<host::HostCell>(host);
  }
  asio::io_context context;
  std::filesystem::path folder_path;
  // The callback captures `this`, so a Bench has to stay at the address where it was constructed;
  // a copy or move would leave the callback pointing at the old object.
  host::DataFolder folder{[this] { return common::Result<std::filesystem::path>(folder_path); }};
  std::shared_ptr<host::Host> host;
  std::unique_ptr<host::HostCell> cell;
};

void BM_SnapshotFullState(benchmark::State& st) {
  Bench b;
  std::size_t bytes = 0;
  for (auto _ : st) {
    // Taken anew in each pass and held until the pass ends, so the measured time includes one lock
    // and unlock.
    std::lock_guard lock(b.host->state_mutex);
    const std::string text =
        host::reply_text(host::build_snapshot(*b.host, b.host->state, std::nullopt));
    // Overwritten, not summed: the counter shows the size of a single reply.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotFullState)->Unit(benchmark::kMicrosecond);

void BM_StatusRequests(benchmark::State& st) {
  Bench b(typical_state());
  // Parsed once, outside the loop, so the figure leaves out JSON parsing of the request.
  const Value request = *common::json::parse(R"({"operation":"status"})");
  std::size_t answered = 0;
  for (auto _ : st) {
    // The coroutine uses the lambda's captures by reference, so `one` must outlive it. It does:
    // run() below returns only when the context has no work left, still within this pass.
    auto one = [&]() -> asio::awaitable<void> {
      auto reply = co_await host::handle_host_request(*b.cell, request);
      // Only a successful reply counts, so failed requests lower the reported rate instead of
      // stopping the benchmark.
      if (reply) ++answered;
    };
    asio::co_spawn(b.context, one(), asio::detached);
    // run() leaves the context stopped once it is out of work, and without restart() the next pass
    // would return at once with its request unhandled. The coroutine queued just before stays
    // queued.
    b.context.restart();
    b.context.run();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(answered));
}
BENCHMARK(BM_StatusRequests)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
