// "policy" through a whole pipe session: the session's 4 s answer deadline and the handler's pauses
// run on the same manual timers, so a routing core that never reports the new digest makes the
// session give up long before the 50th try.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>

#include "pipe/test_samples.hpp"
#include "service/intake.hpp"
#include "service/linux/socket_client.hpp"
#include "service/policy_fixture.hpp"
#include "service/session.hpp"

namespace ovrim::service {
namespace {

using testing::eventually;
using testing::kAlice;

// The caller check's questions answered for Alice in her active session.
struct AliceCalling final : platform::PipeCallerQueries {
  static std::u16string sid() { return std::u16string(kAlice.owner.begin(), kAlice.owner.end()); }
  std::optional<std::uint32_t> client_session_id() override { return kAlice.session; }
  std::optional<std::vector<std::uint8_t>> session_connect_state(std::uint32_t) override {
    return std::vector<std::uint8_t>{0, 0, 0, 0};
  }
  std::optional<std::uint32_t> client_process_id() override { return kAlice.pid; }
  common::Result<std::u16string> client_user_sid() override { return sid(); }
  common::Result<std::u16string> session_user_sid(std::uint32_t) override { return sid(); }
};

using PolicySession = testing::PolicyFixture;

TEST_F(PolicySession, ACoreThatNeverReportsTheDigestEndsInNoReplyWithTheFilesKept) {
  testing::ScriptedServer server({testing::digest_reply(testing::digest_of({}))});
  const auto session = connect(server);
  const auto start_policy = status().policy;

  asio::local::stream_protocol::socket service_end(runtime_.io());
  asio::local::stream_protocol::socket client_end(runtime_.io());
  asio::local::connect_pair(service_end, client_end);
  SessionPermits permits(1);
  SessionContext context;
  context.state = state_;
  context.dispatcher = std::shared_ptr<Dispatcher>(std::shared_ptr<Dispatcher>(), &table_);
  context.timers = &timers_;
  context.caller_queries = [](platform::PipeStream&) {
    return std::unique_ptr<platform::PipeCallerQueries>(std::make_unique<AliceCalling>());
  };
  asio::co_spawn(runtime_.strand(),
                 serve_client(std::move(service_end), context, std::move(*permits.try_take())),
                 asio::detached);
  const auto started = timers_.now();
  asio::write(
      client_end,
      asio::buffer(testing::frame(pipe::samples::serialize(pipe::Command{policy_command()}))));

  // Each pause of the handler is moved over as it comes, beside the session's own deadline.
  while (timers_.now() < started + kSessionLimit) {
    ASSERT_TRUE(eventually([&] {
      return timers_.pending() == 2 && timers_.has_timer_due(timers_.now() + kAppsDigestPause);
    }));
    timers_.advance(kAppsDigestPause);
  }

  const auto seen = testing::read_to_end(client_end.native_handle());
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.bytes, "");
  EXPECT_TRUE(eventually([&] { return timers_.pending() == 0; }));  // the handler let go
  EXPECT_TRUE(settled());
  // One try per 100 ms of the 4 s, and perhaps one more begun as the deadline came.
  const std::size_t tries = server.connections();
  EXPECT_GE(tries, 40u);
  EXPECT_LE(tries, 41u);
  EXPECT_EQ(session->rule_writes.load(), 1);
  EXPECT_EQ(session->written_policy, policy_command().policy);
  EXPECT_EQ(status().policy, start_policy);
}

}  // namespace
}  // namespace ovrim::service
