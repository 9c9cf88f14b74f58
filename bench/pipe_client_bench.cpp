// One "status" round trip of the service-pipe client over the Linux socket: open, owner check,
// server process id, one frame out, one frame in, reading the reply. The server runs in this
// process and answers every connection with the same status reply.

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "pipe/client.hpp"
#include "pipe/connection.hpp"
#include "pipe/frame.hpp"
#include "platform/linux/testing/fake_pipe_server.hpp"

namespace {

using namespace ovrim;

class StatusServer {
 public:
  explicit StatusServer(const std::string& pipe_name) {
    pipe::Reply reply = pipe::zero_reply("connected");
    reply.supports_diagnostic_trace = true;
    reply.connected = true;
    const auto body = pipe::serialize_reply(reply);
    const auto header = pipe::encode_frame_length(static_cast<std::uint32_t>(body.size()));
    frame_.assign(header.begin(), header.end());
    frame_.append(common::as_text(body));
    fd_ = platform::testing::listening_socket(pipe_name, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~StatusServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    char buffer[4096];
    while (!stop_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      // The request is small: its header and body arrive together.
      if (::recv(conn, buffer, sizeof buffer, 0) > 0) {
        ::send(conn, frame_.data(), frame_.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  std::string frame_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_StatusRoundTrip(benchmark::State& state) {
  platform::testing::TempRoot root;
  const std::string name(pipe::kServicePipeName);
  StatusServer server(name);
  pipe::TraceSupportCache cache;
  pipe::ServiceClient client(name, pipe::runtime_timing(), cache);
  asio::io_context context;
  const pipe::Command status{pipe::Status{}};
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { ok = (co_await client.send_command(status)).ok(); },
        asio::detached);
    context.run();
    context.restart();
    if (!ok) {
      state.SkipWithError("status request failed");
      break;
    }
  }
}
BENCHMARK(BM_StatusRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
