// The back-end start up to the routing core: which kinds start nothing, and the attempt's journal
// records on those ways out.

#include "connection/attempts/backend_start.hpp"

#include <gtest/gtest.h>

#include "connection/attempts/attempt_plan.hpp"
#include "connection/attempts/attempts_test_support.hpp"

namespace ovrim::connection {
namespace {

using K = AdapterKind;

TEST(StartBackend, KindsThatStartNothingAndATokenThatHasGivenUp) {
  struct Case {
    const char* what;
    K kind;
    bool cancelled;
    const char* word;
  };
  const Case cases[] = {
      {"no NT adapter in this build", K::wireGuardNt, false, "adapterUnavailable"},
      {"VLESS fails closed", K::vlessReality, false, "unsupportedBackend"},
      {"a cancelled connect starts no core", K::wireGuardUserspace, true, "cancelled"},
  };
  for (const auto& c : cases) {
    std::vector<journal::ServiceEvent> records;
    BackendRuntime runtime;
    runtime.core.submit = [&](journal::ServiceEvent r) { records.push_back(std::move(r)); };
    auto cell = std::make_shared<GenerationCell>(1);
    runtime.token.generation = cell;
    runtime.token.expected_generation = 1;
    runtime.token.deadline = common::Clock::MonotonicTime::max();
    if (c.cancelled) cell->advance();

    const auto profile = testing::valid_profile();
    const std::optional<pipe::VlessProfile> vless = testing::valid_vless();
    const pipe::RoutingPolicy policy;
    const std::string key(testing::kPrivateKey);
    const AttemptRequest request{profile, key, vless, policy, "auto", false};
    const ServicePaths paths{"/nowhere/routing", "/nowhere/velmora"};
    Uplink uplink;
    uplink.interface_index = 7;
    const Path path{c.kind, std::string(64, 'a'), std::string(64, 'b')};
    const journal::BackendContext backend{std::string(backend_name(c.kind)), 3};
    const auto result = testing::run_to_end(
        start_backend(runtime, BackendStart{uplink, request, paths, path, backend, {}}));
    EXPECT_EQ(result.code(), c.word) << c.what;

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

}  // namespace
}  // namespace ovrim::connection
