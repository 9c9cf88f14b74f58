// Building the routing-core document for one core start. The largest document is the legacy
// WireGuard back end with IPv6: it carries the endpoint, both probe server pairs and every IPv6
// list. Target: well under 1 ms for build and serialisation together.

#include <benchmark/benchmark.h>

#include "connection/config/core_config.hpp"
#include "connection/config/document_json.hpp"
#include "connection/config/test_fixtures.hpp"

namespace {

using namespace ovrim::connection;

void BM_BuildLargestDocument(benchmark::State& state) {
  const AttemptConfig attempt = testing::attempt_of(AdapterKind::wireGuardGo);
  const CoreConfigContext context = testing::valid_context();
  for (auto _ : state) {
    auto document = build_core_config(attempt, context, true);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_BuildLargestDocument)->Unit(benchmark::kMicrosecond);

void BM_BuildAndSerialiseLargestDocument(benchmark::State& state) {
  const AttemptConfig attempt = testing::attempt_of(AdapterKind::wireGuardGo);
  const CoreConfigContext context = testing::valid_context();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto document = build_core_config(attempt, context, true);
    const auto text = serialize_document(*document);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerialiseLargestDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
