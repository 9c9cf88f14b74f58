// The listener on the real socket: a name held elsewhere, and a next instance that cannot be made.

#include <gtest/gtest.h>

#include "service/linux/socket_client.hpp"
#include "service/service_bench.hpp"
#include "service/service_host.hpp"

namespace ovrim::service {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::frame;
using testing::RawClient;

const std::string kStatus = R"({"operation":"status"})";

// The system's pipe, with the creation of later instances failing on demand.
class FlakyPipes final : public PipeServer {
 public:
  common::Result<std::unique_ptr<platform::PipeInstance>> create_instance(
      const asio::any_io_executor& strand, bool first) override {
    if (!first && failures_left > 0) {
      --failures_left;
      return common::make_error("serviceUnavailable", "scripted failure");
    }
    return real_->create_instance(strand, first);
  }
  std::atomic<int> failures_left{0};

 private:
  std::shared_ptr<PipeServer> real_ = make_platform_pipe_server(std::string(kServicePipeName));
};

TEST(ListenerSocket, APipeNameHeldElsewhereMeansNoRunningAndAFailure) {
  testing::TempRoot root;
  asio::io_context io;
  auto holder = platform::create_pipe_instance(io.get_executor(), kServicePipeName, true);
  ASSERT_TRUE(holder);
  testing::ServiceBench bench;
  bench.pipes = make_platform_pipe_server(std::string(kServicePipeName));
  bench.start();
  EXPECT_EQ(bench.result.get(), "serviceUnavailable");
  EXPECT_TRUE(bench.status->states().empty());
}

TEST(ListenerSocket, AClientIsClosedUnservedWhileTheNextInstanceCannotBeMade) {
  testing::TempRoot root;
  root.write_sessions("1 1000 active\n");
  auto pipes = std::make_shared<FlakyPipes>();
  testing::ServiceBench bench;
  bench.pipes = pipes;
  bench.start();
  ASSERT_TRUE(bench.wait_running());
  pipes->failures_left = 2;
  RawClient client(root.socket_path());
  client.send(frame(kStatus));
  // The instance made after the client came fails, so does the retry at once; the next one,
  // 50 ms later, works.
  ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(bench.timers.now() + 50ms); }));
  EXPECT_FALSE(client.heard_anything());
  bench.timers.advance(50ms);
  const auto seen = client.read_to_end();
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.bytes, "");
  EXPECT_EQ(bench.health->get().size(), 2u);
  RawClient next(root.socket_path());
  next.send(frame(kStatus));
  EXPECT_NE(next.read_to_end().bytes.find(R"("phase":"disconnected")"), std::string::npos);
  bench.stop();
}

}  // namespace
}  // namespace ovrim::service
