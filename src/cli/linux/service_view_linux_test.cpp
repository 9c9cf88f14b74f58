// The service status view through the real service-pipe client and a scripted service on the
// pipe stand-in's socket.

#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/service_view.hpp"
#include "cli/testing/cli_fixtures.hpp"
#include "common/wipe.hpp"
#include "pipe/connection.hpp"
#include "platform/linux/testing/fake_pipe_server.hpp"

namespace ovrim::cli {
namespace {

namespace pt = platform::testing;

using testing::compact;

// The scripted service reads one request, sends one framed reply and waits for the client to
// close. The reply's `version` comes out as `helperVersion`, and the parts it leaves unset come
// out as null.
TEST(ServicePipeView, ReadsTheServiceReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service pipe must be served by uid 0";
  pt::TempRoot root;
  pipe::Reply reply = pipe::zero_reply("disconnected");
  reply.version = "0.4.5";
  const auto bytes = pipe::serialize_reply(reply);
  pt::FakePipeServer server(
      pipe::kServicePipeName,
      {{pt::read_request(), pt::send_bytes(pt::frame(common::as_text(bytes))), pt::await_close()}});
  const auto view = testing::run_task(service_status(service_pipe()));
  // The server is finished before its records are examined, so the request text checked below is
  // complete.
  const auto records = server.finish();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].received.find(R"({"operation":"status"})"), std::string::npos);
  EXPECT_EQ(compact(view),
            R"({"available":true,"connected":false,"deviceID":null,"error":null,)"
            R"("helperVersion":"0.4.5","phase":"disconnected","ready":false,"statistics":null,)"
            R"("wireguardBackend":null})");
}

// No server is started, so the client's own error word fills `error`. This short form has no
// `phase` key, so code that reads the view must cope with its absence.
TEST(ServicePipeView, StoppedServiceGivesTheClientsWord) {
  pt::TempRoot root;
  const auto view = testing::run_task(service_status(service_pipe()));
  EXPECT_EQ(compact(view), R"({"available":false,"connected":false,"error":"serviceUnavailable"})");
}

}  // namespace
}  // namespace ovrim::cli
