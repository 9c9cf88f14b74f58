// The pipe reader's thread outlives the runtime its reader ran on: a core that keeps writing after
// the service's runtime is gone must neither crash nor reach into the gone runtime, and a blocking
// work given up at teardown must not either (AddressSanitizer shows any such use).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "connection/core/own_thread.hpp"
#include "connection/core/pipe_stream.hpp"

namespace ovrim::connection {
namespace {

struct TestPipe {
  std::unique_ptr<PipeStream> stream;
  platform::PipeEnd writer;
};

TestPipe make_pipe(std::size_t chunk) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  return {std::make_unique<PipeStream>(platform::PipeEnd(fds[0]), chunk),
          platform::PipeEnd(fds[1])};
}

void write_text(platform::PipeEnd& end, std::string_view text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(end.write(bytes).ok());
}

TEST(PipeStreamTeardown, ReadsALineAndTheEnd) {
  auto pipe = make_pipe(64);
  write_text(pipe.writer, "first\nrest");
  pipe.writer.close();
  asio::io_context io;
  std::vector<PipeRead> reads;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) reads.push_back(co_await pipe.stream->read_line(32));
      },
      asio::detached);
  io.run();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].bytes, "first\n");
  EXPECT_EQ(reads[1].bytes, "rest");
  EXPECT_EQ(reads[2].bytes, "");
  EXPECT_FALSE(reads[2].failed);
}

// The runtime goes while a reader waits and the writer keeps writing, with the stream owned by
// the waiting task (as the evidence reader owns it) or by someone outliving the runtime.
TEST(PipeStreamTeardown, WriterOutlivesTheRuntime) {
  for (int round = 0; round < 40; ++round) {
    for (const bool task_owns_stream : {true, false}) {
      auto pipe = make_pipe(16);
      std::shared_ptr<PipeStream> stream = std::move(pipe.stream);
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        while (!stop.load()) {
          const std::uint8_t byte[] = {'x'};
          if (!pipe.writer.write(byte).ok()) return;
          std::this_thread::yield();
        }
      });
      {
        asio::io_context io;
        std::shared_ptr<PipeStream> held = stream;
        if (task_owns_stream) stream.reset();
        asio::co_spawn(
            io,
            [held = std::move(held)]() -> asio::awaitable<void> {
              for (;;) (void)co_await held->read_line(1024);
            },
            asio::detached);
        io.run_for(std::chrono::milliseconds(round % 4));
      }
      stream.reset();  // from here on the thread drains the pipe, so the writer never blocks
      stop = true;
      writer.join();
      pipe.writer.close();
    }
  }
}

TEST(PipeStreamTeardown, GivenUpWorkEndsAfterTheRuntime) {
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  for (int round = 0; round < 20; ++round) {
    std::optional<std::optional<int>> got;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await run_on_own_thread<int>([&] {
            while (!release.load()) std::this_thread::yield();
            ++ended;
            return 7;
          });
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(got.has_value());
  }
  release = true;
  while (ended.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace ovrim::connection
