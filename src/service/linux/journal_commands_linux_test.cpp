// "diagnostics" and "diagnosticsPage" through the real service pipe, answered from a journal that
// the service's own journal writer filled in the machine root's data folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "connection/journal/journal.hpp"
#include "connection/journal/journal_pages.hpp"
#include "connection/journal/journal_reader.hpp"
#include "connection/journal/service_event.hpp"
#include "pipe/client.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "service/linux/socket_client.hpp"
#include "service/service_bench.hpp"
#include "service/service_host.hpp"
#include "service/site_check.hpp"

namespace ovrim::service {
namespace {

namespace fs = std::filesystem;
namespace journal = connection::journal;

// Runs the service with just the site and journal handlers installed and questions it over its
// pipe as the session's user. The fixture makes the protected data folder, wires the handlers to
// the platform's own folder functions and starts the service; each test then fills the journal and
// asks. Records must be flushed before the first question, because the answers are read from the
// files. Records carry the values 0 to 199, so finding both ends shows that nothing was cut off,
// and there must be enough of them to fill at least three pages.
constexpr int kRecords = 200;

// Whether `text` holds a record whose value is `n`.
bool has_value(const std::string& text, int n) {
  const std::string key = "\"value\":" + std::to_string(n);
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const auto next = at + key.size();
    // The key for 1 also matches the start of "value":19, so a match counts only when no further
    // digit follows; otherwise the search goes on one character later.
    if (next == text.size() || text[next] < '0' || text[next] > '9') return true;
  }
  return false;
}

class JournalOverPipe : public ::testing::Test {
 protected:
  JournalOverPipe() {
    root.write_sessions("1 1000 active\n");  // the clients run as the session's user
    data_dir = platform::service_data_dir().value();
    // Only the parent is made as an ordinary folder. The data folder itself must come from the
    // call below, since the handlers refuse one that is not protected.
    fs::create_directories(data_dir.parent_path());
    EXPECT_TRUE(platform::create_protected_directory(data_dir));

    auto context = std::make_shared<CommandContext>();
    context->blocking = bench.blocking.get_executor();
    context->service_data_dir = platform::service_data_dir;
    context->verify_protected = platform::verify_protected_path;
    auto table = std::make_shared<HandlerTable>();
    install_site_and_journal_handlers(*table, context);
    // The table and the pipe server have to be in place before the service starts.
    bench.dispatcher = table;
    bench.pipes = make_platform_pipe_server(std::string(kServicePipeName));
    bench.start();
    EXPECT_TRUE(bench.wait_running());
  }
  ~JournalOverPipe() override { bench.stop(); }

  // Records written by the service's journal writer, each with its number as its value.
  void write_records() {
    journal::Journal writer;
    ASSERT_TRUE(journal::start_service_journal(writer, data_dir));
    for (int i = 0; i < kRecords; ++i) {
      auto record = journal::new_service_event(journal::ServiceEventKind::stateChanged);
      record.phase = "connected";
      record.action = "start";
      record.value = i;
      writer.submit(std::move(record));
    }
    // Waits for the queued records to be written, so that a question asked after this helper
    // returns finds them all.
    ASSERT_TRUE(writer.flush());
  }

  pipe::Reply ask(pipe::Command::Alternatives command) {
    auto reply = testing::as_user(testing::kTestUser, [&] {
      return testing::run_task(client.send_command(pipe::Command{std::move(command)}));
    });
    EXPECT_TRUE(reply) << reply.code();
    return reply ? std::move(reply).value() : pipe::error_reply("no reply");
  }

  testing::TempRoot root;
  fs::path data_dir;
  pipe::TraceSupportCache cache;
  pipe::ServiceClient client{std::string(kServicePipeName), pipe::runtime_timing(), cache};
  testing::ServiceBench bench;
};

TEST_F(JournalOverPipe, PagesFromOffsetZeroJoinIntoTheExcerpt) {
  write_records();
  // No token and offset 0 begin a new paged excerpt; the token in the answer names it for the
  // pages that follow.
  auto reply = ask(pipe::DiagnosticsPage{std::nullopt, 0});
  ASSERT_TRUE(reply.diagnostic_page);
  ASSERT_TRUE(reply.diagnostic_page->token);
  // Copied out because the loop overwrites the reply.
  const auto token = *reply.diagnostic_page->token;
  EXPECT_TRUE(reply.diagnostic_page->snapshot.available);
  std::string joined = reply.diagnostic_page->snapshot.jsonl;
  int pages = 1;
  while (reply.diagnostic_page->next_offset) {
    // The next offset counts the bytes served so far: after a first page of 8000 bytes it must be
    // 8000, leaving no gap and no overlap.
    EXPECT_EQ(*reply.diagnostic_page->next_offset, joined.size());
    reply = ask(pipe::DiagnosticsPage{token, *reply.diagnostic_page->next_offset});
    ASSERT_TRUE(reply.diagnostic_page);
    // A changed token would mean that the pages come from different excerpts and cannot be joined.
    ASSERT_EQ(reply.diagnostic_page->token, token);
    EXPECT_LE(reply.diagnostic_page->snapshot.jsonl.size(), journal::kPageBytes);
    joined += reply.diagnostic_page->snapshot.jsonl;
    ++pages;
  }
  // With three pages at least one lies in the middle, reached by an offset and leading on to
  // another.
  EXPECT_GE(pages, 3);
  // The same window and budget read straight from the log folder must give the joined pages byte
  // for byte.
  const auto excerpt = journal::read_journal_snapshot(
      data_dir / "logs", journal::wall_clock_ms(common::SystemClock::instance()),
      journal::kPagedWindowMs, journal::kPagedBudget);
  EXPECT_EQ(joined, excerpt.jsonl);
  EXPECT_TRUE(has_value(joined, 0));
  EXPECT_TRUE(has_value(joined, kRecords - 1));

  // The small excerpt ends with the newest record.
  const auto small = ask(pipe::Diagnostics{});
  ASSERT_TRUE(small.diagnostics);
  EXPECT_TRUE(small.diagnostics->available);
  EXPECT_LE(small.diagnostics->jsonl.size(), journal::kSnapshotBudget);
  // Only the newest record is looked for, because the smaller budget may leave out older ones.
  EXPECT_TRUE(has_value(small.diagnostics->jsonl, kRecords - 1));
}

TEST_F(JournalOverPipe, ADataFolderOthersCanWriteIsRefused) {
  write_records();
  // The journal stays as it was, so the refusals below come from the folder's mode alone.
  ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);
  EXPECT_EQ(ask(pipe::Diagnostics{}).error, "permissionDenied");
  EXPECT_EQ(ask(pipe::DiagnosticsPage{std::nullopt, 0}).error, "permissionDenied");
  // The same running service answers again once the mode is restored, so the folder is checked per
  // request and an earlier refusal is not remembered.
  ASSERT_EQ(::chmod(data_dir.c_str(), 0700), 0);
  EXPECT_TRUE(ask(pipe::Diagnostics{}).diagnostics);
}

}  // namespace
}  // namespace ovrim::service
