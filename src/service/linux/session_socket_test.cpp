// Pipe sessions over the real Unix socket, driven by raw clients that write exactly the bytes a
// test chooses; the service's time comes from manual timers.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "connection/journal/service_event.hpp"
#include "pipe/test_samples.hpp"
#include "service/current_trace.hpp"
#include "service/linux/socket_client.hpp"
#include "service/service_bench.hpp"
#include "service/service_host.hpp"

namespace ovrim::service {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::frame;
using testing::length_only;
using testing::RawClient;
using testing::Seen;

// The literal is 22 bytes long; the frame bound test pads it with spaces up to the largest
// accepted body.
const std::string kStatusRequest = R"({"operation":"status"})";
// Tests compare this text byte for byte, so field order, the version and each default are part of
// what they check. A new field in the reply has to be added here and in error_reply() at the same
// place.
const std::string kStatusReply =
    R"({"supportsDiagnosticTrace":true,"supportsSessionProtection":true,)"
    R"("protectionActive":false,"phase":"disconnected","connected":false,"version":"0.4.5",)"
    R"("error":null,"statisticsAvailable":false,"receivedBytes":0,"sentBytes":0,"policy":null,)"
    R"("routingPolicyVersion":5,"deviceID":null,"updateProgress":null,)"
    R"("updateWorkerWaitingForCaller":false})";

// An error reply has the same fields as a status reply, but with both support flags false, an
// empty phase and routing policy version 0. The word is pasted in without escaping, so it must be
// plain text that needs none in JSON.
std::string error_reply(std::string_view word) {
  return std::string(R"({"supportsDiagnosticTrace":false,"supportsSessionProtection":false,)"
                     R"("protectionActive":false,"phase":"","connected":false,"version":"0.4.5",)"
                     R"("error":")") +
         std::string(word) +
         R"(","statisticsAvailable":false,"receivedBytes":0,"sentBytes":0,"policy":null,)"
         R"("routingPolicyVersion":0,"deviceID":null,"updateProgress":null,)"
         R"("updateWorkerWaitingForCaller":false})";
}

// Both arguments are pasted in as they are, so `inner` must already be a complete JSON object.
// That also lets a call wrap the result of another call, which is how the gates test builds a
// trace inside a trace.
std::string traced(std::string_view trace, const std::string& inner) {
  return std::string(R"({"operation":"traced","traceID":")") + std::string(trace) +
         R"(","command":)" + inner + "}";
}

// Each test gets its own machine root, service and handler table. Clients use real sockets and
// real waits, while the deadlines move only when a test advances bench.timers, so tests count
// pending timers to know how far the service has come.
class SessionSocketTest : public ::testing::Test {
 protected:
  SessionSocketTest() {
    root.write_sessions("1 1000 active\n");  // the clients run as the session's user
    bench.pipes = make_platform_pipe_server(std::string(kServicePipeName));
  }
  // A valid result marks a bench that was started, so a test that ends before start() has nothing
  // to stop. Stopping here, in the destructor's body, ends the service while the root and the
  // handler table still exist.
  ~SessionSocketTest() override {
    if (bench.result.valid()) bench.stop();
  }

  void start() {
    bench.start();
    ASSERT_TRUE(bench.wait_running());
    // An idle service holds two timers. This is the base of every later count, so a change in the
    // service's own timers changes the 2 here, in sessions_in_intake() and in the tests that add
    // up timers themselves.
    ASSERT_TRUE(eventually([&] { return bench.timers.pending() == 2; }));
  }
  // One connection carries one request, and reading goes on until the service closes it. The
  // result of send() is ignored on purpose: a refused client may be cut off before its bytes are
  // written, and the read then reports the close.
  Seen ask(std::string_view bytes) {
    RawClient client(root.socket_path());
    client.send(bytes);
    return client.read_to_end();
  }
  // Sessions still reading their request: each holds its intake deadline.
  bool sessions_in_intake(std::size_t n) {
    // The count covers all pending timers, not sessions as such, so it means what it says only
    // while no handler is waiting on a timer. With three clients still sending, it waits for 2 + 3
    // = 5.
    return eventually([&] { return bench.timers.pending() == 2 + n; });
  }
  void set_handler(pipe::CommandVariant variant, CommandHandler handler) {
    table->set(variant, std::move(handler));
  }
  // A "status" handler that first waits `delay` on the service's clock.
  CommandHandler slow_status(std::chrono::milliseconds delay) {
    // The lambda captures the timers and the delay, and its captures live in the lambda object,
    // not in the coroutine's frame. After the wait it touches only `state`, a parameter, which the
    // frame holds itself.
    return [timers = &bench.timers, delay](
               pipe::Command, Requester,
               std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
      const auto due = timers->now() + delay;
      co_await sleep_until(*timers, due);
      co_return handle_status(*state);
    };
  }
  Timers::Time now() { return bench.timers.now(); }

  // The root is declared first because its constructor sets OVRIM_ROOT, which is then in place
  // while the bench is built and until after it is destroyed.
  testing::TempRoot root;
  testing::ServiceBench bench;
  // The initializer also hands the table to the bench, so this member must stay below `bench`.
  // Sharing the pointer lets a test swap a handler even after the service has started.
  std::shared_ptr<HandlerTable> table = [this] {
    auto t = std::make_shared<HandlerTable>();
    bench.dispatcher = t;
    return t;
  }();
};

TEST_F(SessionSocketTest, AnswersStatusWithTheStatusReply) {
  start();
  EXPECT_EQ(ask(frame(kStatusRequest)).bytes, frame(kStatusReply));
}

TEST_F(SessionSocketTest, ReadsALengthDeliveredOneBytePerWrite) {
  start();
  RawClient client(root.socket_path());
  const std::string request = frame(kStatusRequest);
  // The first four bytes are the length prefix. Sent one at a time, they make the service gather
  // the prefix over several reads before it knows how much body to expect.
  for (const char byte : request.substr(0, 4)) {
    client.send(std::string(1, byte));
    std::this_thread::sleep_for(2ms);  // separate deliveries, not a timing rule
  }
  client.send(request.substr(4));
  EXPECT_EQ(client.read_to_end().bytes, frame(kStatusReply));
}

TEST_F(SessionSocketTest, LengthsOutsideTheBoundCloseWithoutAReply) {
  start();
  // Zero, one byte more than 256 KiB, and the largest 32-bit value. The two bytes sent after the
  // length may stay unread when the service closes, which a client can see as a connection reset;
  // read_to_end() counts that as closed too.
  for (const std::uint32_t length : {0u, 262145u, 0xFFFFFFFFu}) {
    const Seen seen = ask(length_only(length) + "{}");
    EXPECT_TRUE(seen.closed) << length;
    EXPECT_EQ(seen.bytes, "") << length;
  }
  // A frame of exactly the bound is read in full.
  std::string padded =
      kStatusRequest + std::string(pipe::MAX_PIPE_FRAME - kStatusRequest.size(), ' ');
  // The padding is whitespace after the JSON object, so the request still means "status" and the
  // reply must be the usual one.
  EXPECT_EQ(ask(frame(padded)).bytes, frame(kStatusReply));
}

TEST_F(SessionSocketTest, AClientThatLeavesInsideTheFrameEndsItsSession) {
  start();
  // The client leaves once with none of the promised 100 bytes sent and once with 12 of them.
  for (const std::string& partial : {length_only(100), length_only(100) + R"({"operation")"}) {
    RawClient client(root.socket_path());
    client.send(partial);
    // Waiting for the deadline to appear makes sure the session is already reading when the client
    // leaves, so the drop back to zero below is that session ending.
    ASSERT_TRUE(sessions_in_intake(1));
    client.close();
    EXPECT_TRUE(sessions_in_intake(0));  // the session ended and let go of its deadline
  }
  EXPECT_EQ(ask(frame(kStatusRequest)).bytes, frame(kStatusReply));
}

TEST_F(SessionSocketTest, ASilentClientIsClosedAtFourSecondsAndItsPermitFreed) {
  start();
  RawClient silent(root.socket_path());
  ASSERT_TRUE(sessions_in_intake(1));
  // Time stops at 3999 ms, where the client must still be connected, and the next step reaches
  // exactly 4000 ms.
  bench.timers.advance(4s - 1ms);
  EXPECT_FALSE(silent.heard_anything());
  bench.timers.advance(1ms);
  const Seen seen = silent.read_to_end();
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.bytes, "");
  // All eight permits are free again: eight sessions run, a ninth client is closed at once.
  std::vector<std::unique_ptr<RawClient>> held;
  // Each client is seen in intake before the next one connects, so all eight permits are surely
  // taken when the ninth arrives.
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(root.socket_path()));
    ASSERT_TRUE(sessions_in_intake(static_cast<std::size_t>(i) + 1));
  }
  const Seen ninth = RawClient(root.socket_path()).read_to_end();
  EXPECT_TRUE(ninth.closed);
  EXPECT_EQ(ninth.bytes, "");
}

TEST_F(SessionSocketTest, ANinthClientIsClosedAtOnceAndServedOnceASessionEnds) {
  start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(root.socket_path()));
    ASSERT_TRUE(sessions_in_intake(static_cast<std::size_t>(i) + 1));
  }
  const Seen ninth = ask(frame(kStatusRequest));
  EXPECT_TRUE(ninth.closed);
  EXPECT_EQ(ninth.bytes, "");
  held.front()->close();
  ASSERT_TRUE(sessions_in_intake(7));
  // The deadline going away does not prove that the permit is back yet. An attempt that comes too
  // early is closed with no bytes, so the whole exchange is repeated on a new connection until it
  // is answered.
  EXPECT_TRUE(eventually([&] { return ask(frame(kStatusRequest)).bytes == frame(kStatusReply); }));
}

TEST_F(SessionSocketTest, CallersWhoWouldBeRefusedHoldNoPermit) {
  // uid 1001 is in no session, uid 1002 in a disconnected one: each is closed as soon as it
  // connects, idle or dribbling, and however often it comes back the session's user is served.
  root.write_sessions("1 1000 active\n2 1002 disconnected\n");
  // The session list is replaced before the service starts, so it never runs with the list written
  // by the constructor.
  start();
  std::vector<std::unique_ptr<RawClient>> refused;
  // Each round opens 2 x 8 = 16 refused connections, twice the number of permits, so even half of
  // them holding one would shut the session's user out.
  for (int round = 0; round < 3; ++round) {
    for (const uid_t uid : {1001u, 1002u}) {
      for (int i = 0; i < 8; ++i) {
        refused.push_back(std::make_unique<RawClient>(root.socket_path(), uid));
        if (i % 2 == 1) refused.back()->send(length_only(100));
      }
    }
    // Manual time does not move in this test, so a close seen here comes from the refusal and not
    // from the intake deadline.
    for (auto& client : refused) {
      const Seen seen = client->read_to_end();
      EXPECT_TRUE(seen.closed);
      EXPECT_EQ(seen.bytes, "");
    }
    EXPECT_TRUE(sessions_in_intake(0));
    EXPECT_EQ(ask(frame(kStatusRequest)).bytes, frame(kStatusReply));
    // The clients are let go only after the user was served, so their ends were still open during
    // that exchange.
    refused.clear();
  }
}

TEST_F(SessionSocketTest, GatesAnswerTheirWords) {
  start();
  pipe::Start start = pipe::samples::start();
  // The status reply names version 5, so 4 is a well-formed number that the service does not
  // support.
  start.routing_policy_version = 4;
  const std::string start_v4 = pipe::samples::serialize(pipe::Command{start});
  struct Case {
    std::string request;
    std::string word;
  };
  // A "start" with a missing, null or old version gets the routing policy word even though its
  // other fields may be absent too, so that gate comes before the check of the full request. A
  // trace around "start" does not hide the version, while a trace around "status" or around
  // another trace is an invalid request.
  const Case cases[] = {
      {R"({"operation":"start"})", "unsupportedRoutingPolicy"},
      {R"({"operation":"start","routingPolicyVersion":null})", "unsupportedRoutingPolicy"},
      {start_v4, "unsupportedRoutingPolicy"},
      {traced(pipe::samples::kTraceId, start_v4), "unsupportedRoutingPolicy"},
      {traced(pipe::samples::kTraceId, kStatusRequest), "invalid_request"},
      {traced(pipe::samples::kTraceId, traced(pipe::samples::kTraceId, R"({"operation":"stop"})")),
       "invalid_request"},
      {R"({"operation":"status","extra":true})", "invalid_request"},
      {R"({"operation":"stop"})", "serviceUnavailable"},  // no handler in this build yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(frame(c.request)).bytes, frame(error_reply(c.word))) << c.request;
  }
}

TEST_F(SessionSocketTest, SiteCheckHasFourteenSecondsAndEverythingElseFour) {
  // Ten seconds lies between the two limits, so the same handler is too slow for "status" and in
  // time for the site check.
  const auto ten_seconds =
      [timers = &bench.timers](
          pipe::Command, Requester,
          std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
    const auto due = timers->now() + 10s;
    co_await sleep_until(*timers, due);
    co_return handle_status(*state);
  };
  set_handler(pipe::CommandVariant::kSiteCheck, ten_seconds);
  set_handler(pipe::CommandVariant::kStatus, ten_seconds);
  start();
  pipe::Command site{pipe::SiteCheck{"https://example.com/", false}};
  RawClient site_client(root.socket_path());
  site_client.send(frame(pipe::samples::serialize(site)));
  RawClient status_client(root.socket_path());
  status_client.send(frame(kStatusRequest));
  // Two idle timers, two answer deadlines and two handler pauses make six. Advancing earlier could
  // move time before a handler has worked out when it is due.
  ASSERT_TRUE(eventually([&] { return bench.timers.pending() == 2 + 2 + 2; }));  // 2 handlers
  bench.timers.advance(4s);
  const Seen status_seen = status_client.read_to_end();
  EXPECT_TRUE(status_seen.closed);
  EXPECT_EQ(status_seen.bytes, "");
  EXPECT_FALSE(site_client.heard_anything());
  // 4 s + 6 s brings the clock to the handler's 10 s, still inside the site check's 14 s.
  bench.timers.advance(6s);
  EXPECT_EQ(site_client.read_to_end().bytes, frame(kStatusReply));
}

// The frame arrives 3.9 s after the connection, which leaves 100 ms. A 50 ms handler is due at
// 3.95 s and is answered; a 200 ms handler is due at 4.1 s, so the deadline closes the client
// first.
TEST_F(SessionSocketTest, AFrameThatCameLateLeavesOnlyTheRestOfTheFourSeconds) {
  for (const auto& [handler_time, answered] : {std::pair{50ms, true}, std::pair{200ms, false}}) {
    set_handler(pipe::CommandVariant::kStatus, slow_status(handler_time));
    // The service starts in the first round only; the second round swaps the handler on the
    // running service.
    if (!bench.result.valid()) start();
    RawClient client(root.socket_path());
    ASSERT_TRUE(sessions_in_intake(1));
    const auto started = now();
    bench.timers.advance(3900ms);
    client.send(frame(kStatusRequest));
    // The handler's timer must exist before time moves on, since its due time is reckoned from the
    // moment it starts.
    ASSERT_TRUE(eventually([&] { return bench.timers.has_timer_due(now() + handler_time); }));
    bench.timers.advance(started + 4s - now());
    if (answered) {
      EXPECT_EQ(client.read_to_end().bytes, frame(kStatusReply));
    } else {
      const Seen seen = client.read_to_end();
      EXPECT_TRUE(seen.closed);
      EXPECT_EQ(seen.bytes, "");
    }
    ASSERT_TRUE(sessions_in_intake(0));
    bench.timers.advance(1s);  // let an abandoned handler's timer go
  }
}

TEST_F(SessionSocketTest, AHandlerThatCompletesWithoutWaitingIsNeverCutShort) {
  set_handler(pipe::CommandVariant::kStatus,
              [timers = &bench.timers](
                  pipe::Command, Requester,
                  std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
                // Time jumps while the handler is running and has not suspended, so its finished
                // result and the passed deadline are both there when the session looks. The result
                // must win.
                timers->advance(30s);  // long past the deadline, without a wait
                co_return handle_status(*state);
              });
  start();
  EXPECT_EQ(ask(frame(kStatusRequest)).bytes, frame(kStatusReply));
}

// What the handlers of "start" saw of the trace, by the trace they were sent with.
struct TraceLog {
  // Empty values stand for no trace. `before` and `after` are read on the two sides of a wait, and
  // `record` is the trace a journal event made after the wait carries.
  struct Seen {
    std::optional<common::Uuid> before, after, record;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST_F(SessionSocketTest, TracedHandlersSeeTheirTraceAndNothingElseDoes) {
  auto log = std::make_shared<TraceLog>();
  set_handler(pipe::CommandVariant::kStart,
              [log, timers = &bench.timers](
                  pipe::Command, Requester,
                  std::shared_ptr<ServiceState> state) -> asio::awaitable<DispatchResult> {
                TraceLog::Seen seen;
                seen.before = current_trace();
                const auto due = timers->now() + 1s;
                // With three handlers paused at once, a trace kept merely per thread could be lost
                // or mixed up with another's after the wait.
                co_await sleep_until(*timers, due);  // resumes on whichever worker
                seen.after = current_trace();
                seen.record = connection::journal::new_service_event(
                                  connection::journal::ServiceEventKind::stateChanged)
                                  .traceId;
                // Handlers may finish on several workers together, so the log is locked. The lock
                // is taken after the last co_await and so is not held across a suspension.
                std::lock_guard lock(log->mutex);
                log->seen.push_back(seen);
                co_return handle_status(*state);
              });
  start();
  const std::string ids[] = {"11111111-1111-4111-8111-111111111111",
                             "22222222-2222-4222-8222-222222222222"};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& id : ids) {
    clients.push_back(std::make_unique<RawClient>(root.socket_path()));
    clients.back()->send(frame(traced(id, pipe::samples::start_json())));
  }
  clients.push_back(std::make_unique<RawClient>(root.socket_path()));
  clients.back()->send(frame(pipe::samples::start_json()));
  // Each session waits on its answer deadline and its handler's pause.
  ASSERT_TRUE(eventually([&] { return bench.timers.pending() == 2 + 3 * 2; }));
  EXPECT_FALSE(current_trace());
  bench.timers.advance(1s);
  // A handler logs before it returns its result, so once all three replies are read the log is
  // complete.
  for (auto& client : clients) EXPECT_EQ(client->read_to_end().bytes, frame(kStatusReply));
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->seen.size(), 3u);
  // Handlers finish in no fixed order, so the traces are compared as a set and the untraced
  // request is counted apart.
  std::set<std::string> traced_ids;
  int untraced = 0;
  for (const auto& seen : log->seen) {
    EXPECT_EQ(seen.before, seen.after);
    EXPECT_EQ(seen.before, seen.record);
    if (seen.before) {
      traced_ids.insert(common::format_uuid(*seen.before));
    } else {
      ++untraced;
    }
  }
  EXPECT_EQ(traced_ids, (std::set<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(untraced, 1);
}

}  // namespace
}  // namespace ovrim::service
