// Admission into the analytics queue store with its durability settings (synchronous=FULL,
// rollback journal, secure delete): one transaction per capture as the queue thread runs it, and
// many captures per transaction; then the file's size after 100,000 admissions and a prune.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "analytics/identity_lifecycle.hpp"
#include "analytics/queue_store.hpp"
#include "common/uuid.hpp"

namespace {

using namespace ovrim::analytics;

constexpr std::int64_t kNow = 1765000000000;

AnalyticsConfig config(const std::filesystem::path& dir) {
  AnalyticsConfig c;
  c.collector_url = "http://127.0.0.1:9/";
  c.producer_key = "producer-key-for-bench";
  c.app_version = "0.4.5";
  c.app_build = "0.4.5";
  c.storage_dir = dir;
  c.expires_at_ms = 4070908800000;
  c.qa = true;
  return c;
}

struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("ovrim-bench-" + ovrim::common::format_uuid(ovrim::common::new_uuid_v4()));
  ~Folder() { std::filesystem::remove_all(path); }
};

// One capture: the base event (session rule), the event itself and the identity, in one
// transaction.
ovrim::common::Status capture(QueueStore& store, std::int64_t t) {
  auto event = new_event(store, event_names::control_activated,
                         ovrim::common::format_uuid(ovrim::common::new_uuid_v4()), t, true);
  if (!event) return event.error();
  if (auto st = store.insert_event(*event, t); !st) return st;
  return store.save_identity();
}

void BM_AdmitOnePerTransaction(benchmark::State& state) {
  Folder folder;
  auto store = QueueStore::open(config(folder.path)).value();
  std::int64_t t = kNow;
  for (auto _ : state) {
    auto st = store->with_transaction([&] { return capture(*store, ++t); });
    if (!st) state.SkipWithError("capture failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitOnePerTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_AdmitHundredPerTransaction(benchmark::State& state) {
  Folder folder;
  auto store = QueueStore::open(config(folder.path)).value();
  std::int64_t t = kNow;
  for (auto _ : state) {
    auto st = store->with_transaction([&]() -> ovrim::common::Status {
      for (int i = 0; i < 100; ++i) {
        if (auto c = capture(*store, ++t); !c) return c;
      }
      return {};
    });
    if (!st) state.SkipWithError("capture failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AdmitHundredPerTransaction)->Unit(benchmark::kMillisecond)->MinTime(2);

// 100,000 admissions (the caps keep at most 4500 of them), then a prune a week later: the file's
// size in bytes is reported as a counter.
void BM_FileSizeAfter100kAndPrune(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder;
    auto store = QueueStore::open(config(folder.path)).value();
    std::int64_t t = kNow;
    for (int batch = 0; batch < 1000; ++batch) {
      (void)store->with_transaction([&]() -> ovrim::common::Status {
        for (int i = 0; i < 100; ++i) {
          if (auto c = capture(*store, ++t); !c) return c;
        }
        return {};
      });
    }
    const auto full = std::filesystem::file_size(folder.path / kQueueFileName);
    (void)store->prune_events(t + kRetentionMs + 3600000);
    state.counters["bytes_full"] = double(full);
    state.counters["bytes_after_prune"] =
        double(std::filesystem::file_size(folder.path / kQueueFileName));
  }
}
BENCHMARK(BM_FileSizeAfter100kAndPrune)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
