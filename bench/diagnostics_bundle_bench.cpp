// A whole diagnostics bundle from a realistic member set (no collectors run): the time to derive
// the members and write the archive, and the peak heap it needs compared with the archive size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "common/uuid.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/json_forms.hpp"

namespace {

// Bytes now allocated through the operators below, and their high-water mark. Both are
// constant-initialised, so allocations made during static initialisation are counted correctly.
std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};
// Room for the size in front of each block; 16 bytes also keep the alignment malloc gives on
// 64-bit systems.
constexpr std::size_t kHeader = 16;

}  // namespace

// Replaces the global operator for the whole program. A request for 100 bytes takes 116 from
// malloc, stores 100 at the front, counts 100 and returns the address 16 bytes in.
void* operator new(std::size_t size) {
  auto* block = static_cast<char*>(std::malloc(size + kHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const auto now = g_current.fetch_add(size) + size;
  auto peak = g_peak.load();
  // A failed exchange reloads `peak`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return block + kHeader;
}
// Steps back over the header to find the size and the address malloc returned; only blocks from
// the operator above may come here.
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = static_cast<char*>(p) - kHeader;
  g_current.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using ovrim::diagnostics::ExportInput;

std::string journal(std::string_view component, std::size_t bytes, std::uint64_t start_ms) {
  std::string out;
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    const auto op = "op-" + std::to_string(i / 40);
    out += R"({"component":")" + std::string(component) + R"(","event":")" +
           (i % 40 == 0 ? "stateChanged\",\"phase\":\"connecting"
                        : "tunnelDiagnostic\",\"stage\":\"wgSend") +
           R"(","level":"info","operationID":")" + op +
           R"(","osCode":0,"schemaVersion":2,"timestampMs":)" + std::to_string(start_ms + i * 37) +
           "}\n";
  }
  return out;
}

ExportInput fixture() {
  ExportInput input;
  input.generatedAtMs = 1'700'000'000'000;
  input.entries = {
      {"egress-check.json", std::string(2500, ' ')},
      {"startup.jsonl", journal("startup", 200'000, 1'699'990'000'000)},
      {"incidents.jsonl", journal("incidents", 50'000, 1'699'990'000'000)},
      {"helper.jsonl", journal("helper", 2'000'000, 1'699'900'000'000)},
      {"client.jsonl", journal("client", 2'000'000, 1'699'900'000'000)},
  };
  // Ten members of 60,000 bytes each, which brings the input to roughly 4.85 MB with the journals.
  for (const char* name : {"interfaces", "routes", "dns", "proxy", "environment", "service",
                           "modules", "service-events", "os-incidents", "networkExtensions"})
    input.entries.push_back({std::string(name) + ".json", std::string(60'000, 'x')});
  ovrim::diagnostics::JsonObject collection;
  for (const char* name : {"client", "helper", "startup", "incidents", "dns", "routes"})
    collection.set(name, ovrim::diagnostics::JsonObject().set_string("status", "collected").take());
  input.collection = collection.take();
  input.state = ovrim::diagnostics::JsonObject()
                    .set_bool("autoConnect", true)
                    .set_string("phase", "connected")
                    .take();
  return input;
}

void BM_WriteBundle(benchmark::State& state) {
  const auto folder =
      fs::temp_directory_path() /
      ("ovrim-bundle-bench-" + ovrim::common::format_uuid(ovrim::common::new_uuid_v4()));
  fs::create_directories(folder);
  const auto target = folder / "bundle.zip";
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt untimed each round, because write_bundle takes the input by move.
    auto input = fixture();
    // Read after the fixture exists, so its heap is left out and only growth beyond it counts. The
    // peak restarts at this value and can only rise, so the subtraction below cannot wrap.
    const auto base = g_current.load();
    g_peak.store(base);
    state.ResumeTiming();
    auto result = ovrim::diagnostics::write_bundle(std::move(input), target);
    benchmark::DoNotOptimize(result);
    peak = std::max(peak, g_peak.load() - base);
  }
  // Each round writes the same path, so this is the size of the last archive.
  const auto size = fs::file_size(target);
  state.counters["bundle_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_over_bundle"] = static_cast<double>(peak) / static_cast<double>(size);
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_WriteBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
