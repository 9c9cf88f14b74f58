// The service-pipe client against a scripted stand-in service on the real Unix socket.

#include <unistd.h>

#include <gtest/gtest.h>

#include "pipe/client.hpp"
#include "pipe/frame.hpp"
#include "pipe/linux/client_test_support.hpp"
#include "pipe/testing/manual_timing.hpp"

namespace ovrim::pipe {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Gives a test the client together with the manual timing and the trace-support cache it works on,
// so a test can set them up before a call and look at them afterwards. Members are built in the
// order written: timing and cache must stay above client, whose initializer uses them. The server
// is left to the test body, since its script differs from test to test.
class ClientTest : public ::testing::Test {
 protected:
  common::Result<Reply> send(const Command& command) {
    return run_client(client.send_command(command));
  }

  TempRoot root;
  ManualTiming timing;
  TraceSupportCache cache;
  ServiceClient client{kPipeName, timing, cache};
};

struct ExchangeCase {
  const char* name;
  Script script;
  std::string expected;  // "" when the reply is read
};

class ExchangeTable : public ClientTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTable, StatusRequestMeetsScriptedReply) {
  const auto& c = GetParam();
  FakePipeServer server(kPipeName, {c.script});
  const auto reply = send(Command{Status{}});
  EXPECT_EQ(reply ? "" : reply.code(), c.expected);
  const auto records = server.finish();
  ASSERT_EQ(records.size(), 1u);
  // With an empty script the server closes without reading, so what it received is not checked in
  // that case.
  if (!c.script.empty()) {
    EXPECT_EQ(records[0].received, frame(kStatusBody));
  }
}

// The length cases sit on both sides of the bounds: 0 and 262145 are refused from the four length
// bytes alone, and the script then waits for the client to close. 262144 is accepted as a length,
// so the body cut off after a few bytes counts as a lost connection instead. The two-byte string
// is built with its size because a plain C string would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Client, ExchangeTable,
    ::testing::Values(
        ExchangeCase{
            "reply_one_byte_at_a_time", {read_request(), dribble(frame(status_reply(true)))}, ""},
        ExchangeCase{"length_0",
                     {read_request(), send_bytes(frame_header(0)), await_close()},
                     "invalid_response"},
        ExchangeCase{"length_262145_body_not_read",
                     {read_request(), send_bytes(frame_header(262145)), await_close()},
                     "invalid_response"},
        ExchangeCase{"close_inside_body",
                     {read_request(), send_bytes(frame_header(262144) + "{\"pha")},
                     "serviceUnavailable"},
        ExchangeCase{"close_inside_length",
                     {read_request(), send_bytes(std::string("\x05\x00", 2))},
                     "serviceUnavailable"},
        ExchangeCase{"close_without_reply", {read_request()}, "serviceUnavailable"},
        ExchangeCase{"close_before_reading", {}, "serviceUnavailable"},
        ExchangeCase{"not_a_reply", {read_request(), send_bytes(frame("[]"))}, "invalid_response"},
        ExchangeCase{
            "reply_missing_sent_bytes",
            {read_request(),
             send_bytes(frame(
                 R"({"phase":"","connected":false,"version":"0.4.5","statisticsAvailable":false,"receivedBytes":0})"))},
            "invalid_response"}),
    [](const auto& info) { return std::string(info.param.name); });

// An error word from the service is still a reply that was read: the call succeeds and the word
// arrives in `error`, not as the result's own code.
TEST_F(ClientTest, RepliesAreGivenBackAsRead) {
  FakePipeServer server(kPipeName,
                        {{read_request(), send_bytes(frame(reply_text(error_reply("busy"))))}});
  const auto reply = send(Command{Status{}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "busy");
  EXPECT_EQ(reply->phase, "");
}

// A "siteCheck" whose url makes the request body exactly `body_size` bytes long.
Command site_check_of_size(std::size_t body_size) {
  // Receives the body of a request with no url text, whose size is the fixed part of the request.
  common::SecretBytes empty;
  serialize_command(Command{SiteCheck{}}, empty);
  // An 'a' needs no JSON escaping and so adds exactly one byte: if the fixed part took 50 bytes, a
  // body of 60 would get a url of 10. body_size must not be below the fixed part, as the unsigned
  // subtraction would wrap round. The sum also needs a default SiteCheck to serialize its second
  // member at the same length as false.
  return Command{SiteCheck{std::string(body_size - empty.size(), 'a'), false}};
}

TEST_F(ClientTest, RequestAtTheFrameBoundIsSentOneAboveIsNot) {
  FakePipeServer server(kPipeName,
                        {{read_request(), send_bytes(frame(bare_reply()))}, {await_close()}});
  EXPECT_TRUE(send(site_check_of_size(MAX_PIPE_FRAME)));
  const auto over = send(site_check_of_size(MAX_PIPE_FRAME + 1));
  EXPECT_EQ(over.code(), "invalid_request");
  const auto records = server.finish();
  ASSERT_EQ(records.size(), 2u);
  // The four length bytes go in front of the body and do not count towards the bound.
  EXPECT_EQ(records[0].received.size(), 4 + MAX_PIPE_FRAME);
  EXPECT_EQ(records[1].received, "");  // opened, checked, closed: nothing written
  EXPECT_TRUE(records[1].client_closed);
}

TEST_F(ClientTest, NoServiceFailsAtOnceAndEmptiesTheCache) {
  // Filled first, so that the empty cache checked below is the doing of the call.
  cache.store({1234, true});
  EXPECT_EQ(send(Command{Status{}}).code(), "serviceUnavailable");
  // Unlike a busy pipe, a missing service is not waited for.
  EXPECT_EQ(timing.pauses(), 0);
  EXPECT_FALSE(cache.get());

  // A socket left behind by a service that is gone counts as no service too.
  const int stale = listening_socket(kPipeName, -1);
  EXPECT_EQ(send(Command{Status{}}).code(), "serviceUnavailable");
  EXPECT_EQ(timing.pauses(), 0);
  ::close(stale);
}

TEST_F(ClientTest, PipeBusyForTwoSecondsIsRetriedEvery25Milliseconds) {
  // The server starts without accepting and its queue slot is then taken, so the client's attempts
  // find the pipe busy.
  FakePipeServer server(kPipeName, {}, 0, false);
  server.occupy_queue_slot(kPipeName);
  EXPECT_EQ(send(Command{Status{}}).code(), "serviceUnavailable");
  // Attempts at 0, 25, ..., 2000 ms: the one at the budget's end is the last.
  EXPECT_EQ(timing.pauses(), 80);
  // 80 pauses of 25 ms add up to 2000 ms on the manual clock, so the test itself does not wait two
  // seconds.
  EXPECT_EQ(timing.clock.monotonic_now() - common::Clock::MonotonicTime{}, 2000ms);
}

TEST_F(ClientTest, PipeBusyThenFreeIsOpened) {
  FakePipeServer server(kPipeName, {{read_request(), send_bytes(frame(status_reply(true)))}}, 0,
                        false);
  server.occupy_queue_slot(kPipeName);
  // The hook has to be in place before the call. Attempts at 0, 25 and 50 ms find the pipe busy;
  // the third pause lets the server accept, so the attempt at 75 ms gets through and no fourth
  // pause follows.
  timing.on_pause = [&](int n) {
    if (n == 3) server.start_accepting();
  };
  const auto reply = send(Command{Status{}});
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(timing.pauses(), 3);
  EXPECT_EQ(server.finish()[0].received, frame(kStatusBody));
}

TEST_F(ClientTest, PipeOwnedByAnotherUserGetsNoBytes) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to start a server under another uid";
  cache.store({1, true});
  ForeignOwnerServer server(kPipeName, 65534);
  const auto reply = send(Command{Stop{}});
  EXPECT_EQ(reply.code(), "permissionDenied");
  // The owner is checked before the command is written, so a foreign server does not even learn
  // which command was meant for it.
  EXPECT_EQ(server.bytes_received(), 0u);
  EXPECT_TRUE(cache.get());  // the plain road empties it only for "serviceUnavailable"
}

TEST_F(ClientTest, DeadlineOfARequestIsFiveSeconds) {
  // The server advances the clock itself once it has read the request, so the deadline passes
  // while the client waits for the reply, not while it connects or writes.
  FakePipeServer server(kPipeName,
                        {{read_request(), run([&] { timing.clock.advance(5s); }), await_close()}});
  EXPECT_EQ(send(Command{Stop{}}).code(), "serviceUnavailable");
  EXPECT_EQ(timing.deadlines(), std::vector<std::chrono::nanoseconds>{5s});
  const auto records = server.finish();
  EXPECT_TRUE(records[0].client_closed);  // the abandoned exchange closed its connection
  EXPECT_EQ(records[0].received, frame(kStopBody));
}

TEST_F(ClientTest, SiteCheckWaitsFifteenSeconds) {
  // 14 s is past the 5 s that a Stop gets and short of 15 s, so the reply is accepted only because
  // the longer deadline applies.
  FakePipeServer server(kPipeName, {{read_request(), run([&] { timing.clock.advance(14s); }),
                                     send_bytes(frame(bare_reply()))}});
  const auto reply = send(Command{SiteCheck{"example.com", true}});
  EXPECT_TRUE(reply);
  EXPECT_EQ(timing.deadlines(), std::vector<std::chrono::nanoseconds>{15s});
}

TEST_F(ClientTest, AbandonedStartIsClosedBeforeTheCallReturns) {
  Start start;
  start.private_key = common::SecretString("cHGwcdQ6BD3dHRjltVO1VDLcJDysPoEdBkb4AYFnRX==");
  start.routing_policy_version = 5;
  FakePipeServer server(kPipeName,
                        {{read_request(), run([&] { timing.clock.advance(5s); }), await_close()}});
  EXPECT_EQ(send(Command{std::move(start)}).code(), "serviceUnavailable");
  const auto records = server.finish();
  EXPECT_TRUE(records[0].client_closed);
  // Finding the start of the key shows that the command was already on its way when the deadline
  // passed, so the closed connection above belongs to an exchange that had begun.
  EXPECT_NE(records[0].received.find("cHJpdmF0ZS1rZXkt"), std::string::npos);
}

}  // namespace
}  // namespace ovrim::pipe

namespace ovrim::pipe {
namespace {

TEST(BlockingOpen, BusyPipeGivesUpAfterTwoSeconds) {
  testing::TempRoot root;
  testing::FakePipeServer server(testing::kPipeName, {}, 0, false);
  server.occupy_queue_slot(testing::kPipeName);
  common::ManualClock clock;
  int sleeps = 0;
  // The sleep passed in has to advance the clock: the two seconds are measured on it, so with a
  // clock that stood still the wait would not run out.
  auto opened = wait_for_pipe(testing::kPipeName, clock, [&](std::chrono::milliseconds d) {
    ++sleeps;
    clock.advance(d);
  });
  ASSERT_TRUE(std::holds_alternative<platform::PipeOpenFailure>(opened));
  EXPECT_EQ(std::get<platform::PipeOpenFailure>(opened).fault, platform::PipeOpenFault::kBusy);
  EXPECT_EQ(sleeps, 80);

  // The same server now accepts, so the pipe that the first call gave up on can be opened, this
  // time without a clock or sleep of the test's own.
  server.start_accepting();
  EXPECT_TRUE(std::holds_alternative<platform::PipeHandle>(wait_for_pipe(testing::kPipeName)));
}

}  // namespace
}  // namespace ovrim::pipe
