// The run journal's two speed figures: how many records per second the writer gets into its files
// while it is kept busy, and what one submission costs the calling thread (it must never wait).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/uuid.hpp"
#include "diagnostics/run_journal.hpp"

namespace {

namespace fs = std::filesystem;
using ovrim::diagnostics::RunJournal;
using ovrim::diagnostics::RuntimeEvent;
using ovrim::diagnostics::RunWriterOptions;

class ScratchFolder {
 public:
  ScratchFolder()
      : path_(fs::temp_directory_path() /
              ("ovrim-run-journal-bench-" +
               ovrim::common::format_uuid(ovrim::common::new_uuid_v4()))) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path runtime() const { return path_ / "logs" / "runtime"; }

 private:
  fs::path path_;
};

std::unique_ptr<RunJournal> start_journal(const ScratchFolder& folder) {
  RunWriterOptions options;
  options.runtime_folder = folder.runtime();
  return std::make_unique<RunJournal>(std::move(options), std::chrono::steady_clock::now());
}

// A typical host-request record, as the desktop program sends them.
RuntimeEvent sample_record(std::int64_t n) {
  RuntimeEvent record;
  record.timestampMs = 1'700'000'000'000;
  record.event = "ipcFinished";
  record.action = "connect";
  record.outcome = "successful";
  record.durationMs = n;
  return record;
}

// The writer alone, fed on its own thread by a source that always has the next record ready:
// what one record costs from normalising to the write, with rotation and pruning as they fall.
class ReadySource final : public ovrim::diagnostics::RecordSource {
 public:
  explicit ReadySource(benchmark::State& state) : state_(state) {}
  Received receive(RuntimeEvent& out, std::chrono::milliseconds) override {
    if (!state_.KeepRunning()) return Received::kClosed;
    out = sample_record(n_++);
    return Received::kRecord;
  }

 private:
  benchmark::State& state_;
  std::int64_t n_ = 0;
};

void BM_WriterLoop(benchmark::State& state) {
  ScratchFolder folder;
  ovrim::diagnostics::RunShared shared(std::chrono::steady_clock::now());
  ovrim::diagnostics::StartupSignal started;
  RunWriterOptions options;
  options.runtime_folder = folder.runtime();
  ovrim::diagnostics::RunWriter writer(std::move(options), shared, started);
  if (!writer.start()) {
    state.SkipWithError("the journal could not start");
    return;
  }
  ReadySource source(state);
  writer.run(source);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterLoop)->Unit(benchmark::kNanosecond);

// Every record reaches the file: the producer retries a full channel, so the writer is never
// idle and the time per item is the writer's time per record.
void BM_WriterThroughput(benchmark::State& state) {
  ScratchFolder folder;
  auto journal = start_journal(folder);
  std::int64_t n = 0;
  for (auto _ : state) {
    while (!journal->submit(sample_record(n))) std::this_thread::yield();
    ++n;
  }
  if (!journal->flush(std::chrono::seconds(30))) state.SkipWithError("writer did not catch up");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kNanosecond)->UseRealTime();

// One submission on the caller's thread while the writer is busy: producers outrun the writer,
// so most submissions find the channel full and are dropped and counted at once.
void BM_SubmitWhileWriterBusy(benchmark::State& state) {
  static ScratchFolder* folder = nullptr;
  static RunJournal* journal = nullptr;
  if (state.thread_index() == 0) {
    folder = new ScratchFolder();
    journal = start_journal(*folder).release();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(journal->submit(sample_record(n++)));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete journal;
    delete folder;
  }
}
BENCHMARK(BM_SubmitWhileWriterBusy)->Threads(1)->Threads(4)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
