// The journal's two speed figures: what a producer pays to submit a record while the writer
// cannot keep up (it must never wait), and how many records per second the writer gets into its
// files.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/uuid.hpp"
#include "connection/journal/journal.hpp"
#include "connection/journal/journal_file_writer.hpp"
#include "connection/journal/journal_line.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ovrim::connection::journal;
using ovrim::common::SystemClock;

class ScratchFolder {
 public:
  ScratchFolder()
      : path_(fs::temp_directory_path() /
              ("ovrim-journal-bench-" + ovrim::common::format_uuid(ovrim::common::new_uuid_v4()))) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A typical record: a stage step of a back-end attempt within a traced request.
ServiceEvent sample_record() {
  TraceScope trace(ovrim::common::new_uuid_v4());
  BackendScope backend(BackendContext{"wireguard-nt", 1});
  auto r = new_service_event(ServiceEventKind::nativeStage);
  r.stage = std::string(stage_name("coreWaitTunConfig"));
  r.code = "routingFailed";
  r.osCode = 1168;
  r.value = 42;
  r.durationMs = 1234;
  return r;
}

// Submitting while the writer is saturated: several producers (the benchmark's threads) keep the
// queue full, so most submissions find it full and are shed and counted. Each iteration builds a
// record copy and submits it. (The writer reports and resets its drop count as it goes, so the
// count is not shown here; the tests check the accounting.)
void BM_SubmitWhileWriterSaturated(benchmark::State& state) {
  static ScratchFolder* folder = nullptr;
  static Journal* journal = nullptr;
  if (state.thread_index() == 0) {
    folder = new ScratchFolder();
    journal = new Journal();
    journal->start(std::make_unique<JournalFileWriter>(folder->path() / "logs", "client",
                                                       SystemClock::instance()));
  }
  const ServiceEvent record = sample_record();
  for (auto _ : state) {
    journal->submit(record);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete journal;
    delete folder;
  }
}
BENCHMARK(BM_SubmitWhileWriterSaturated)
    ->Threads(1)
    ->Threads(4)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The writer end to end: records go through the queue into rotating files. Batches stay below the
// queue's capacity and a flush waits for each, so nothing is shed; the figure is records per
// second written.
void BM_WriterThroughputToFile(benchmark::State& state) {
  ScratchFolder folder;
  Journal journal;
  journal.start(std::make_unique<JournalFileWriter>(folder.path() / "logs", "client",
                                                    SystemClock::instance()));
  const ServiceEvent record = sample_record();
  constexpr int kBatch = 200;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) journal.submit(record);
    if (!journal.flush()) state.SkipWithError("flush timed out");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(journal.dropped());
}
BENCHMARK(BM_WriterThroughputToFile)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The writer's own work per record (format, checks, append), without the queue.
void BM_FileWriterWrite(benchmark::State& state) {
  ScratchFolder folder;
  JournalFileWriter writer(folder.path() / "logs", "client", SystemClock::instance());
  writer.begin();
  const ServiceEvent record = sample_record();
  for (auto _ : state) {
    if (!writer.write(record, wall_clock_ms(SystemClock::instance())).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileWriterWrite);

// Building one line's text, the writer's share of the work that is not a system call.
void BM_FormatJournalLine(benchmark::State& state) {
  const ServiceEvent record = sample_record();
  LineContext context;
  context.component = "service";
  context.elapsedMs = 123456;
  context.processID = 4242;
  context.session = ovrim::common::new_uuid_v4();
  for (auto _ : state) {
    ++context.sequence;
    benchmark::DoNotOptimize(format_journal_line(record, context));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatJournalLine);

}  // namespace

BENCHMARK_MAIN();
