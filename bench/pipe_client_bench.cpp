// One "status" round trip of the service-pipe client over the Linux socket: open, owner check,
// server process id, one frame out, one frame in, reading the reply. The server runs in this
// process and answers every connection with the same status reply. Its baseline in the same run:
// a bare socket client that connects, writes the same request bytes and reads the same reply
// bytes, with nothing else, so the client's figure reads as a ratio to what the kernel allows.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstring>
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
  std::size_t reply_size() const { return frame_.size(); }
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

// The same exchange with a bare socket: connect, write the request's bytes, read the reply's
// bytes to the end, close.
void BM_BareSocketEcho(benchmark::State& state) {
  platform::testing::TempRoot root;
  const std::string name(pipe::kServicePipeName);
  StatusServer server(name);
  const std::string path = *platform::linux_impl::pipe_socket_path(name);
  common::SecretBytes body;
  pipe::serialize_command(pipe::Command{pipe::Status{}}, body);
  const auto header = pipe::encode_frame_length(static_cast<std::uint32_t>(body.size()));
  std::string request(header.begin(), header.end());
  request.append(common::as_text(body));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  char buffer[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::size_t got = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      ssize_t n = 0;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != server.reply_size()) {
      state.SkipWithError("echo failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSocketEcho)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
