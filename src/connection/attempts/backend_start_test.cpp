// The back-end start up to the routing core: what starts nothing, and the attempt's journal
// records on those ways out.

#include "connection/attempts/backend_start.hpp"

#include <gtest/gtest.h>

#include "connection/attempts/attempt_plan.hpp"
#include "connection/attempts/attempts_test_support.hpp"
#include "connection/config/handshake_clock.hpp"

namespace ovrim::connection {
namespace {

using K = AdapterKind;

// Each row advances the generation cell before the start is made, so the token is already
// cancelled when start_backend first looks at it. The start must then end with the row's word and
// leave exactly two journal records, the opening one and the failure. The two rows cover one
// WireGuard kind and the VLESS kind.
TEST(StartBackend, ATokenThatHasGivenUpStartsNothing) {
  struct Case {
    const char* what;
    K kind;
    bool cancelled;
    const char* word;
  };
  const Case cases[] = {
      {"a cancelled WireGuard connect starts no core", K::wireGuardUserspace, true, "cancelled"},
      {"a cancelled VLESS connect starts no core", K::vlessReality, true, "cancelled"},
  };
  for (const auto& c : cases) {
    // Declared before the runtime because the submit hook keeps a reference to this vector and
    // writes to it during the start.
    std::vector<journal::ServiceEvent> records;
    BackendRuntime runtime;
    runtime.core.submit = [&](journal::ServiceEvent r) { records.push_back(std::move(r)); };
    // The cell begins at 1, the generation the token expects. Advancing it breaks that match,
    // which is how a cancel reaches the token.
    auto cell = std::make_shared<GenerationCell>(1);
    runtime.token.generation = cell;
    runtime.token.expected_generation = 1;
    // The furthest possible deadline rules out a timeout, so the word can come from the cancel
    // alone.
    runtime.token.deadline = common::Clock::MonotonicTime::max();
    if (c.cancelled) cell->advance();

    const auto profile = testing::valid_profile();
    const std::optional<pipe::VlessProfile> vless = testing::valid_vless();
    const pipe::RoutingPolicy policy;
    const std::string key(testing::kPrivateKey);
    const AttemptRequest request{profile, key, vless, policy, "auto", false};
    const ServicePaths paths{"/nowhere/routing", "/nowhere/velmora"};
    Uplink uplink;
    // The 7 here and the attempt number 3 below are arbitrary values that must turn up unchanged
    // in the records checked at the end.
    uplink.interface_index = 7;
    const Path path{c.kind, std::string(64, 'a'), std::string(64, 'b')};
    const journal::BackendContext backend{std::string(backend_name(c.kind)), 3};
    const auto result = testing::run_to_end(
        start_backend(runtime, BackendStart{uplink, request, paths, path, backend, {}}));
    EXPECT_EQ(result.code(), c.word) << c.what;

    // An ASSERT rather than an EXPECT, because the lines below index both records and would read
    // past the end of a shorter vector.
    ASSERT_EQ(records.size(), 2u) << c.what;
    EXPECT_EQ(records[0].event, journal::ServiceEventKind::backendAttempt);
    EXPECT_EQ(records[0].phase, "connecting");
    EXPECT_EQ(records[0].outcome, "started");
    EXPECT_EQ(records[0].interfaceIndex, 7u);
    EXPECT_EQ(records[1].phase, "failed");
    EXPECT_EQ(records[1].outcome, "failed");
    EXPECT_EQ(records[1].code, c.word);
    for (const auto& r : records) {
      EXPECT_EQ(r.backend, backend_name(c.kind)) << c.what;
      EXPECT_EQ(r.backendAttempt, 3) << c.what;
    }
  }
}

// An NT start whose adapter cannot be made starts no core and fails with the adapter's word; a
// blocking task that ends abnormally counts as "routingFailed".
TEST(StartBackend, AnNtAdapterThatCannotBeMadeStartsNoCore) {
  struct Case {
    const char* what;
    std::function<common::Result<std::unique_ptr<NtSession>>(NtStartRequest)> start_nt;
    const char* word;
  };
  // Filled by the first row alone; the size check after the loop therefore proves that its hook
  // ran exactly once.
  std::vector<std::string> requested;
  const std::vector<Case> cases{
      {"library refused",
       [&](NtStartRequest r) -> common::Result<std::unique_ptr<NtSession>> {
         // The clock path is cut down to its file name, so the final comparison doesn't depend on
         // the folder it lies in.
         requested.push_back(r.library_path.generic_string() + " " +
                             r.handshake_clock_path.filename().string() + " " +
                             std::string(r.private_key.view()));
         return common::make_error("invalidConfiguration");
       },
       "invalidConfiguration"},
      {"the task ended abnormally",
       [](NtStartRequest) -> common::Result<std::unique_ptr<NtSession>> {
         throw std::runtime_error("driver crashed");
       },
       "routingFailed"},
  };
  for (const auto& c : cases) {
    std::vector<journal::ServiceEvent> records;
    asio::io_context io;
    BackendRuntime runtime;
    // The coroutine and the blocking work share one io_context, so the single io.run() below
    // drives both on the test's own thread.
    runtime.core.runtime = io.get_executor();
    runtime.core.blocking = io.get_executor();
    runtime.core.submit = [&](journal::ServiceEvent r) { records.push_back(std::move(r)); };
    // Here the generation stays at 1 and the deadline is out of reach, so the failure has to come
    // from the hook and not from the token.
    runtime.token.generation = std::make_shared<GenerationCell>(1);
    runtime.token.expected_generation = 1;
    runtime.token.deadline = common::Clock::MonotonicTime::max();
    runtime.start_nt = c.start_nt;

    const auto profile = testing::valid_profile();
    const std::optional<pipe::VlessProfile> vless;
    const pipe::RoutingPolicy policy;
    const std::string key(testing::kPrivateKey);
    const AttemptRequest request{profile, key, vless, policy, "auto", false};
    const ServicePaths paths{"/install/routing", "/install/velmora"};
    Uplink uplink;
    const Path path{K::wireGuardNt, std::string(64, 'a'), std::string(64, 'b')};
    const journal::BackendContext backend{std::string(backend_name(K::wireGuardNt)), 1};
    const BackendStart start{uplink, request, paths, path, backend, {}};
    // The optional gives co_spawn a result type that can be default-constructed, which it needs
    // for the case where the coroutine throws. The lambda captures by reference and must itself
    // outlive the coroutine, hence a named local and not a temporary.
    auto wrapped = [&]() -> asio::awaitable<std::optional<common::Result<EngineSession>>> {
      co_return co_await start_backend(runtime, start);
    };
    auto done = asio::co_spawn(io, wrapped(), asio::use_future);
    // Must come before done.get(): nothing else runs the context, so waiting on the future first
    // would block forever.
    io.run();
    const auto result = std::move(*done.get());
    EXPECT_EQ(result.code(), c.word) << c.what;
    ASSERT_EQ(records.size(), 2u) << c.what;
    EXPECT_EQ(records[1].code, c.word) << c.what;
  }
  ASSERT_EQ(requested.size(), 1u);
  // The library is expected beside the routing folder, not in it: "/install/routing" leads to
  // "/install/wireguard.dll". The expected clock name is built with the unrelated folder "/x", as
  // only its file name is compared.
  EXPECT_EQ(requested[0], "/install/wireguard.dll " +
                              handshake_clock_path("/x", testing::kPrivateKey).filename().string() +
                              " " + std::string(testing::kPrivateKey));
}

}  // namespace
}  // namespace ovrim::connection
