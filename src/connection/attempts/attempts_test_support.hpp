#pragma once
// A loop of attempts over hand-made uplinks and a scripted back-end start, on a clock the test
// moves; shared by the attempt tests.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "connection/attempts/attempt_plan.hpp"
#include "connection/attempts/engine_attempts.hpp"
#include "connection/config/test_fixtures.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::connection::testing {

// Runs one coroutine to its end on a private context.
template <class T>
T run_to_end(asio::awaitable<T> work) {
  asio::io_context io;
  // Through an optional: the future needs a default value, which a result does not have.
  auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(w));
  };
  auto done = asio::co_spawn(io, wrapped(std::move(work)), asio::use_future);
  io.run();
  return *done.get();
}

// A routing core whose stop answers as scripted.
class FakeCore final : public CoreHandle {
 public:
  explicit FakeCore(std::shared_ptr<std::deque<bool>> stops) : stops_(std::move(stops)) {}
  asio::awaitable<common::Status> stop() override {
    bool ok = true;
    if (!stops_->empty()) {
      ok = stops_->front();
      stops_->pop_front();
    }
    if (!ok) co_return common::make_error("cleanupFailed", "scripted");
    co_return common::Status{};
  }

 private:
  std::shared_ptr<std::deque<bool>> stops_;
};

// One call of the back-end start as the script saw it.
struct StartCall {
  AdapterKind kind;
  std::string network;
  std::string backend;
  std::uint8_t attempt;
  CoreProbeLimits limits;
};

inline constexpr std::uint64_t kNow = 1'800'000'000;  // before the fixtures' leases end

class AttemptBench {
 public:
  AttemptBench() {
    clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    deadline = clock.monotonic_now() + std::chrono::seconds(240);
    profile = valid_profile();
    vless = valid_vless();
    networks = {std::string(64, 'a')};
  }

  // The word the back end of `kind` fails with, once per call in order; success when none is
  // left. `advance` moves the clock before the start returns.
  void script(AdapterKind kind, std::vector<std::string> words) {
    for (auto& w : words) scripts[kind].push_back(std::move(w));
  }

  AttemptServices services() {
    AttemptServices s;
    s.clock = &clock;
    s.token_check = [this]() -> std::optional<std::string> {
      if (cancelled) return std::string("cancelled");
      if (clock.monotonic_now() >= deadline) return std::string("connectionTimedOut");
      return std::nullopt;
    };
    s.set_fallback_stage = [this] { fallback_calls.push_back(calls.size()); };
    s.create_protected_directory = [](const std::filesystem::path& folder) -> common::Status {
      std::filesystem::create_directories(folder);
      return {};
    };
    s.verify_protected_path = [](const std::filesystem::path&) -> common::Status { return {}; };
    s.uplink_route = [this](const common::IpAddress&) -> common::Result<std::vector<Uplink>> {
      if (networks.empty()) return common::make_error("networkUnavailable");
      std::vector<Uplink> out;
      for (std::size_t i = 0; i < networks.size(); ++i) {
        Uplink u;
        u.name = "uplink " + std::to_string(i);
        u.network = networks[i];
        u.interface_index = static_cast<std::uint32_t>(i + 1);
        u.best_interface = i == 0;
        u.route_metric = 10 * (i + 1);
        u.prefix_length = 0;
        out.push_back(std::move(u));
      }
      return out;
    };
    s.start_backend = [this](BackendStart start) -> asio::awaitable<common::Result<EngineSession>> {
      calls.push_back({start.path.adapter, start.uplink.network, start.backend.name.value_or(""),
                       start.backend.attempt, start.limits});
      clock.advance(per_attempt);
      auto& words = scripts[start.path.adapter];
      if (!words.empty()) {
        auto word = words.front();
        words.pop_front();
        co_return common::make_error(word, "scripted");
      }
      co_return EngineSession{std::make_unique<FakeCore>(stops), start.path, start.backend, "",
                              nullptr};
    };
    return s;
  }

  common::Result<EngineSession> run(std::string_view mode = "auto") {
    const std::optional<pipe::VlessProfile> v =
        with_vless ? std::optional<pipe::VlessProfile>(vless) : std::nullopt;
    const std::string key(kPrivateKey);
    AttemptRequest request{profile, key, v, policy, mode, protection_active};
    paths.routing_folder = folder.path() / "routing";
    paths.core_program = folder.path() / "velmora";
    return run_to_end(run_engine_attempts(request, paths, services()));
  }

  std::vector<AdapterKind> kinds_tried() const {
    std::vector<AdapterKind> out;
    for (const auto& c : calls) out.push_back(c.kind);
    return out;
  }

  platform::testing::TempFolder folder;
  common::ManualClock clock;
  common::Clock::MonotonicTime deadline;
  std::chrono::seconds per_attempt{1};
  pipe::Profile profile;
  pipe::VlessProfile vless;
  pipe::RoutingPolicy policy;
  bool with_vless = true;
  bool protection_active = false;
  bool cancelled = false;
  std::vector<std::string> networks;
  ServicePaths paths;
  std::map<AdapterKind, std::deque<std::string>> scripts;
  std::shared_ptr<std::deque<bool>> stops = std::make_shared<std::deque<bool>>();
  std::vector<StartCall> calls;
  std::vector<std::size_t> fallback_calls;  // how many starts had run when "fallback" was set
};

}  // namespace ovrim::connection::testing
