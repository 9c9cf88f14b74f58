/*
 * Tests the journal's queue and writer thread: order, drop counting, flushing and closing. Records
 * go from submit through a bounded queue to a sink on the writer thread, and the test sink stores
 * them in state shared with the test. By holding the writer inside a write, a test can fill the
 * queue to a known level, and by moving the clock by hand it can reach the flush timeout without
 * real waiting. Results are read after a flush or after the journal is destroyed, since submit
 * does not wait for the write. The last test puts a real file writer behind the queue.
 */
#include "connection/journal/journal.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "connection/journal/journal_file_writer.hpp"
#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using namespace testing;

// A sink that keeps what it is given, can hold the writer inside a write, and can fail writes.
class RecordingSink final : public JournalSink {
 public:
  // Owned jointly by the sink and the test, because the sink itself is handed over to the journal
  // and may be gone when the test looks at the results. The mutex guards every other field.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ServiceEvent> written;
    int idles = 0;
    bool hold = false;     // writes wait while set
    bool holding = false;  // a write is waiting
    int fail_next = 0;     // this many writes fail
    bool ended = false;
  };
  explicit RecordingSink(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  void begin() override {}
  common::Status write(const ServiceEvent& record, std::uint64_t) override {
    std::unique_lock lock(s_->mutex);
    s_->holding = s_->hold;
    // Wakes hold_writer_in_a_write, which waits for the holding flag. The wait below gives up the
    // mutex, so the test can go on to use the shared state while the writer is stuck.
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    s_->holding = false;
    // Looked at after the hold has ended. A failed write uses up one count and leaves no entry in
    // written.
    if (s_->fail_next > 0) {
      --s_->fail_next;
      return common::make_error("storageUnavailable");
    }
    s_->written.push_back(record);
    s_->cv.notify_all();
    return {};
  }
  void idle(std::uint64_t) override {
    std::lock_guard lock(s_->mutex);
    ++s_->idles;
  }
  void end() override {
    std::lock_guard lock(s_->mutex);
    s_->ended = true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A hand-moved clock that lets a test wait until someone has read its monotonic time (here only
// a waiting flush does).
class ObservedClock final : public common::Clock {
 public:
  ObservedClock() : inner_(clock_at(kNowMs)) {}
  // Counts the read and wakes wait_for_reads_beyond. The count is taken before the time is
  // returned, but both happen under the lock, so a woken test sees the clock as already read.
  MonotonicTime monotonic_now() const override {
    std::lock_guard lock(mutex_);
    ++monotonic_reads_;
    cv_.notify_all();
    return inner_.monotonic_now();
  }
  SystemTime system_now() const override { return inner_.system_now(); }
  void advance(std::chrono::nanoseconds d) { inner_.advance(d); }
  int monotonic_reads() const {
    std::lock_guard lock(mutex_);
    return monotonic_reads_;
  }
  // The caller must take the count before it starts the thread it watches; taken later, it could
  // already include the read being waited for.
  void wait_for_reads_beyond(int count) const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return monotonic_reads_ > count; });
  }

 private:
  common::ManualClock inner_;
  // Mutable, like the two members below, because reading the clock is const yet has to lock, count
  // and notify.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable int monotonic_reads_ = 0;
};

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : shared_(std::make_shared<RecordingSink::Shared>()) {}

  void start() { journal_.start(std::make_unique<RecordingSink>(shared_)); }
  // The number travels in the value field and identifies the record in the sink's list.
  ServiceEvent numbered(std::int64_t n) {
    auto r = new_service_event(ServiceEventKind::nativeStage, clock_);
    r.value = n;
    return r;
  }
  // Starts holding the writer and waits until it sits inside a write.
  void hold_writer_in_a_write() {
    {
      // The hold is set before the submit; the other way round, the writer could finish record 0
      // before the flag is seen. Once this returns, record 0 has left the queue and takes up none
      // of its room.
      std::lock_guard lock(shared_->mutex);
      shared_->hold = true;
    }
    journal_.submit(numbered(0));
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->holding; });
  }
  // Needed before the end of any test that holds the writer: closing the journal drains the queue,
  // which cannot happen while a write is stuck.
  void release_writer() {
    std::lock_guard lock(shared_->mutex);
    shared_->hold = false;
    shared_->cv.notify_all();
  }
  // Flushes once the queue has room for the marker (a full queue refuses it at once).
  void flush_when_room() {
    while (!journal_.flush()) std::this_thread::yield();
  }
  std::vector<ServiceEvent> written() {
    std::lock_guard lock(shared_->mutex);
    return shared_->written;
  }

  // Declared before journal_, which is built from it, so it also outlives the journal when the
  // fixture is destroyed.
  ObservedClock clock_;
  std::shared_ptr<RecordingSink::Shared> shared_;
  Journal journal_{clock_};
};

// Without a start there is no writer, so a flush reports failure and a submitted record does not
// count as dropped.
TEST_F(JournalTest, BeforeTheStartRecordsVanishUncounted) {
  journal_.submit(numbered(1));
  EXPECT_EQ(journal_.dropped(), 0u);
  EXPECT_FALSE(journal_.flush());
  EXPECT_FALSE(journal_.started());
}

TEST_F(JournalTest, FirstRecordIsProcessStartedAndOrderIsKept) {
  start();
  for (int i = 1; i <= 50; ++i) journal_.submit(numbered(i));
  ASSERT_TRUE(journal_.flush());
  const auto w = written();
  // The journal's own "processStarted" plus the 50 submitted records.
  ASSERT_EQ(w.size(), 51u);
  EXPECT_EQ(w[0].event, ServiceEventKind::processStarted);
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(w[static_cast<std::size_t>(i)].value, i);
}

TEST_F(JournalTest, AFullQueueDropsAndCountsThenReportsAheadOfTheNextRecord) {
  start();
  ASSERT_TRUE(journal_.flush());  // "processStarted" is out of the way
  hold_writer_in_a_write();
  for (int i = 1; i <= 300; ++i) journal_.submit(numbered(i));
  // The held record is out of the queue, so its 256 places take records 1 to 256 and the remaining
  // 300 - 256 = 44 are refused. It is the newest records that are lost, not the oldest.
  EXPECT_EQ(journal_.dropped(), 44u);
  release_writer();
  flush_when_room();
  const auto w = written();
  ASSERT_EQ(w.size(), 1u + 1u + 1u + 256u);  // processStarted, the held one, logsDropped, queue
  EXPECT_EQ(w[1].value, 0);
  EXPECT_EQ(w[2].event, ServiceEventKind::logsDropped);
  EXPECT_EQ(w[2].value, 44);
  EXPECT_EQ(w[3].value, 1);
  EXPECT_EQ(w.back().value, 256);
  // The count returns to zero once the report carrying it has been written.
  EXPECT_EQ(journal_.dropped(), 0u);
}

TEST_F(JournalTest, FailedWritesAreCountedAndAFailedReportKeepsItsCount) {
  start();
  ASSERT_TRUE(journal_.flush());
  {
    std::lock_guard lock(shared_->mutex);
    shared_->fail_next = 1;
  }
  journal_.submit(numbered(1));  // fails: 1 lost
  ASSERT_TRUE(journal_.flush());
  EXPECT_EQ(journal_.dropped(), 1u);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->fail_next = 1;  // the "logsDropped" ahead of record 2 fails: its count goes back
  }
  journal_.submit(numbered(2));
  ASSERT_TRUE(journal_.flush());
  EXPECT_EQ(journal_.dropped(), 1u);
  journal_.submit(numbered(3));
  ASSERT_TRUE(journal_.flush());
  const auto w = written();
  // "processStarted", record 2, the report and record 3. Record 2 was written although the report
  // ahead of it failed, and the count of 1 waited for record 3.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1].value, 2);
  EXPECT_EQ(w[2].event, ServiceEventKind::logsDropped);
  EXPECT_EQ(w[2].value, 1);
  EXPECT_EQ(w[3].value, 3);
}

TEST_F(JournalTest, FlushWaitsForTheWriterAndGivesUpAfterTwoSeconds) {
  start();
  ASSERT_TRUE(journal_.flush());
  hold_writer_in_a_write();
  journal_.submit(numbered(1));
  // Short of two seconds the flush keeps waiting, and returns once the writer gets to it.
  int reads = clock_.monotonic_reads();
  auto waiting = std::async(std::launch::async, [&] { return journal_.flush(); });
  clock_.wait_for_reads_beyond(reads);  // the flush has taken its start time
  clock_.advance(kFlushWait - std::chrono::milliseconds(1));
  release_writer();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(written().back().value, 1) << "records queued before the flush are written";

  hold_writer_in_a_write();
  reads = clock_.monotonic_reads();
  auto abandoned = std::async(std::launch::async, [&] { return journal_.flush(); });
  clock_.wait_for_reads_beyond(reads);
  // The full wait is enough to give up; one millisecond less, as above, was not.
  clock_.advance(kFlushWait);
  EXPECT_FALSE(abandoned.get()) << "the writer is still busy";
  release_writer();
}

TEST_F(JournalTest, AFlushThatCannotBeQueuedReturnsAtOnce) {
  start();
  ASSERT_TRUE(journal_.flush());
  hold_writer_in_a_write();
  for (int i = 1; i <= 256; ++i) journal_.submit(numbered(i));
  EXPECT_FALSE(journal_.flush()) << "no room for the marker; the clock never moved";
  release_writer();
}

// Records may be dropped here, depending on how the threads run, so the test checks a sum: records
// written plus drops reported must equal 4 * 2000 = 8000.
TEST_F(JournalTest, ManyProducersLoseNothingUncounted) {
  start();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) journal_.submit(numbered(t * kEach + i));
    });
  }
  for (auto& p : producers) p.join();
  // Makes sure the queue has been worked off first, so that the closing record below is not
  // refused itself.
  flush_when_room();
  journal_.submit(numbered(-1));  // carries the last drop report
  ASSERT_TRUE(journal_.flush());
  const auto w = written();
  std::int64_t reported = 0;
  // Starts at -1 so that the very first value, 0, counts as an increase.
  std::vector<std::int64_t> last(kThreads, -1);
  std::size_t records = 0;
  for (const auto& r : w) {
    if (r.event == ServiceEventKind::logsDropped) {
      reported += *r.value;
    } else if (r.event == ServiceEventKind::nativeStage && *r.value >= 0) {
      ++records;
      // Each producer has its own block of 2000 values, so the division gives its number: 4500 /
      // 2000 = 2.
      const auto t = static_cast<std::size_t>(*r.value / kEach);
      EXPECT_GT(*r.value, last[t]) << "one producer's records stay in order";
      last[t] = *r.value;
    }
  }
  EXPECT_EQ(records + static_cast<std::size_t>(reported), std::size_t{kThreads * kEach});
}

// Uses a journal of its own so that it can be destroyed in mid-test. There is no flush: the 10
// records and "processStarted" must arrive through closing alone.
TEST_F(JournalTest, ClosingDrainsTheQueueAndEndsTheSink) {
  {
    Journal journal(clock_);
    journal.start(std::make_unique<RecordingSink>(shared_));
    for (int i = 1; i <= 10; ++i) journal.submit(numbered(i));
  }
  EXPECT_EQ(written().size(), 11u);
  std::lock_guard lock(shared_->mutex);
  EXPECT_TRUE(shared_->ended);
}

// The journal end to end: a file writer behind the queue, read back after a flush.
TEST(JournalFiles, RecordsReachTheFileWithTheirTrace) {
  TempFolder folder;
  auto clock = clock_at(kNowMs);
  Journal journal(clock);
  journal.start(std::make_unique<JournalFileWriter>(folder.path() / "logs", "client", clock));
  const auto trace = uuid_of("0f8fad5b-d9cb-469f-a165-70867728950e");
  {
    // The record is both made and submitted inside the scope. Its one id appears in the file
    // twice, as operationId and as traceId.
    TraceScope scope(trace);
    auto r = new_service_event(ServiceEventKind::stateChanged, clock);
    r = set_event_phase(r, "connecting");
    journal.submit(r);
  }
  ASSERT_TRUE(journal.flush());
  const auto names = names_in(folder.path() / "logs");
  ASSERT_EQ(names.size(), 1u);
  // The journal is still open here, so a flush alone must make the lines readable in the file.
  const auto lines = lines_of(read_text(folder.path() / "logs" / names[0]));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("event":"processStarted")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("sequence":1,)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("operationId":"0f8fad5b-d9cb-469f-a165-70867728950e")"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"("traceId":"0f8fad5b-d9cb-469f-a165-70867728950e")"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"("phase":"connecting")"), std::string::npos);
}

}  // namespace
}  // namespace ovrim::connection::journal
