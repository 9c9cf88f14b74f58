// The traced road as one table: what the client sends, in which connections, and what it keeps
// in the trace-support cache, for each state of the cache and each answer of the service.

#include <unistd.h>

#include <gtest/gtest.h>

#include "pipe/client.hpp"
#include "pipe/linux/client_test_support.hpp"
#include "pipe/testing/manual_timing.hpp"

namespace ovrim::pipe {
namespace {

using namespace testing;

const common::Uuid kTrace = *common::parse_uuid("0f1e2d3c-4b5a-4987-8877-665544332211");
// Repeats the identifier of kTrace in its text form; the two must be changed together.
const std::string kTracedStop =
    R"({"operation":"traced","traceID":"0f1e2d3c-4b5a-4987-8877-665544332211",)"
    R"("command":{"operation":"stop"}})";

// The process a cache entry is about, seen from the test. The fake server runs inside the test
// process, so kOurs is the process the client finds at the other end.
enum class Pid { kNone, kOurs, kOther };

// One row of the table: the cache beforehand, the way the call is made and the service's scripts,
// then what must have been sent, returned and kept. Next to Pid::kNone the supports flag has no
// effect, because cache_value drops it.
struct RoadCase {
  const char* name;
  Pid cached;  // what the cache holds at the start (with its trace support)
  bool cached_supports;
  bool in_host_request;             // the call runs with a trace identifier
  std::vector<Script> scripts;      // one per connection; none: no service at all
  std::vector<std::string> bodies;  // request bodies the service received, per connection
  std::string expected;             // "" when a reply comes back
  Pid cached_after;
  bool supports_after;
};

std::optional<TraceSupport> cache_value(Pid pid, bool supports) {
  if (pid == Pid::kNone) return std::nullopt;
  const auto ours = static_cast<std::uint32_t>(::getpid());
  // ours + 1 need not be a running process; it only has to differ from the server's.
  return TraceSupport{pid == Pid::kOurs ? ours : ours + 1, supports};
}

Script answers(const std::string& reply) { return {read_request(), send_bytes(frame(reply))}; }
// The script ends once the request is read, so the client sees the connection close without a
// reply.
Script hangs_up() { return {read_request()}; }
// For a connection that the client opens to see which process serves the pipe and closes without
// sending; its entry in `bodies` is "".
Script first_look() { return {await_close()}; }

class TracedRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(TracedRoad, SendsAndCaches) {
  const auto& c = GetParam();
  TempRoot root;
  ManualTiming timing;
  TraceSupportCache cache;
  // For kNone there is no value, so nothing is stored and the cache starts empty.
  if (const auto start = cache_value(c.cached, c.cached_supports)) cache.store(*start);
  ServiceClient client(kPipeName, timing, cache);
  // Optional because a row without scripts needs the pipe to be absent altogether, not a server
  // that answers nothing.
  std::optional<FakePipeServer> server;
  if (!c.scripts.empty()) server.emplace(kPipeName, c.scripts);

  // With an identifier, run_client starts the call on a TraceExecutor; this is how the client
  // learns that it serves a host request, as the command itself is the same in both cases.
  const auto reply = run_client(client.send_command(Command{Stop{}}),
                                c.in_host_request ? std::optional(kTrace) : std::nullopt);

  EXPECT_EQ(reply ? "" : reply.code(), c.expected);
  // Compares the process and its trace support together, and an empty cache with an empty
  // optional.
  EXPECT_EQ(cache.get(), cache_value(c.cached_after, c.supports_after));
  if (server) {
    std::vector<std::string> bodies;
    for (const auto& record : server->finish()) bodies.push_back(body_of(record));
    // Comparing whole vectors also checks the number and order of connections, so an extra status
    // request would fail the row.
    EXPECT_EQ(bodies, c.bodies);
  }
}

// In a host request, the wrapped form needs a cache entry that matches the serving process and
// says it supports tracing. Without an entry, a status request on its own connection comes first.
// An entry for another process takes three connections: a look that sends nothing, the status, the
// command. A status without a reply leaves the cache empty and the command goes unwrapped; an
// error reply is stored as no support. When the command's own reply is lost, an entry from before
// the call is dropped, but one just filled by the status is kept.
INSTANTIATE_TEST_SUITE_P(
    Client, TracedRoad,
    ::testing::Values(RoadCase{"empty_cache_asks_status_then_wraps",
                               Pid::kNone,
                               false,
                               true,
                               {answers(status_reply(true)), answers(bare_reply())},
                               {kStatusBody, kTracedStop},
                               "",
                               Pid::kOurs,
                               true},
                      RoadCase{"same_service_wraps_directly",
                               Pid::kOurs,
                               true,
                               true,
                               {answers(bare_reply())},
                               {kTracedStop},
                               "",
                               Pid::kOurs,
                               true},
                      RoadCase{"same_service_without_support_goes_unwrapped",
                               Pid::kOurs,
                               false,
                               true,
                               {answers(bare_reply())},
                               {kStopBody},
                               "",
                               Pid::kOurs,
                               false},
                      RoadCase{"service_restarted_asks_status_again",
                               Pid::kOther,
                               true,
                               true,
                               {first_look(), answers(status_reply(true)), answers(bare_reply())},
                               {"", kStatusBody, kTracedStop},
                               "",
                               Pid::kOurs,
                               true},
                      RoadCase{"restarted_service_without_support",
                               Pid::kOther,
                               true,
                               true,
                               {first_look(), answers(status_reply(false)), answers(bare_reply())},
                               {"", kStatusBody, kStopBody},
                               "",
                               Pid::kOurs,
                               false},
                      RoadCase{"status_fails_command_goes_unwrapped",
                               Pid::kNone,
                               false,
                               true,
                               {hangs_up(), answers(bare_reply())},
                               {kStatusBody, kStopBody},
                               "",
                               Pid::kNone,
                               false},
                      RoadCase{"error_form_status_counts_as_no_support",
                               Pid::kNone,
                               false,
                               true,
                               {answers(reply_text(error_reply("permissionDenied"))),
                                answers(bare_reply())},
                               {kStatusBody, kStopBody},
                               "",
                               Pid::kOurs,
                               false},
                      RoadCase{"unavailable_in_known_exchange_empties_cache",
                               Pid::kOurs,
                               true,
                               true,
                               {hangs_up()},
                               {kTracedStop},
                               "serviceUnavailable",
                               Pid::kNone,
                               false},
                      RoadCase{"unavailable_after_fresh_status_keeps_cache",
                               Pid::kNone,
                               false,
                               true,
                               {answers(status_reply(true)), hangs_up()},
                               {kStatusBody, kTracedStop},
                               "serviceUnavailable",
                               Pid::kOurs,
                               true},
                      RoadCase{"no_service_empties_cache",
                               Pid::kOurs,
                               true,
                               true,
                               {},
                               {},
                               "serviceUnavailable",
                               Pid::kNone,
                               false},
                      RoadCase{"service_error_word_is_given_back",
                               Pid::kOurs,
                               true,
                               true,
                               {answers(reply_text(error_reply("busy")))},
                               {kTracedStop},
                               "",
                               Pid::kOurs,
                               true},
                      RoadCase{"outside_a_host_request_never_wraps",
                               Pid::kOurs,
                               true,
                               false,
                               {answers(bare_reply())},
                               {kStopBody},
                               "",
                               Pid::kOurs,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TracedRoadCache, PlainStatusFillsTheCacheOtherCommandsDoNot) {
  TempRoot root;
  ManualTiming timing;
  TraceSupportCache cache;
  ServiceClient client(kPipeName, timing, cache);
  // Scripts are used in connection order, and Diagnostics has to come first: once Status has
  // filled the cache, the check that Diagnostics leaves it empty would no longer work.
  FakePipeServer server(kPipeName, {answers(bare_reply()), answers(status_reply(true))});
  // Neither call runs with a trace identifier, so the cache is filled here by an ordinary status
  // exchange and not by the question the traced road asks for itself.
  ASSERT_TRUE(run_client(client.send_command(Command{Diagnostics{}})));
  EXPECT_FALSE(cache.get());
  ASSERT_TRUE(run_client(client.send_command(Command{Status{}})));
  EXPECT_EQ(cache.get(), cache_value(Pid::kOurs, true));
}

// This call has a trace identifier, and "permissionDenied" empties the cache. The same refusal
// without an identifier leaves the entry in place, as the plain client tests expect.
TEST(TracedRoadCache, ForeignOwnerAtTheFirstLookEmptiesTheCache) {
  ASSERT_EQ(::geteuid(), 0u);
  TempRoot root;
  ManualTiming timing;
  TraceSupportCache cache;
  cache.store({1, true});
  ServiceClient client(kPipeName, timing, cache);
  ForeignOwnerServer server(kPipeName, 65534);
  EXPECT_EQ(run_client(client.send_command(Command{Stop{}}), kTrace).code(), "permissionDenied");
  EXPECT_FALSE(cache.get());
  // The owner is checked before the status request as well as before the command, so not even the
  // question about trace support reaches a foreign server.
  EXPECT_EQ(server.bytes_received(), 0u);
}

}  // namespace
}  // namespace ovrim::pipe
