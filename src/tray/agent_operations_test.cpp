// The agent controller's admission rules: the request checks, attaching to a running operation,
// id conflicts, the one-operation gate beside "status", pending replies and result look-ups, and
// the bounded registry. The host holds each state change until the test lets it go.

#include "tray/agent_operations.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "pipe/testing/manual_timing.hpp"
#include "tray/agent_request.hpp"

namespace ovrim::tray {
namespace {

namespace json = common::json;

// Has letters, so its upper-case spelling is a different string; kIdB has digits only.
constexpr std::string_view kIdA = "0123abcd-89ab-cdef-0123-456789abcdef";
constexpr std::string_view kIdB = "11111111-2222-3333-4444-555555555555";

// Text that does not parse fails the test and gives a null value, so the empty result is not
// dereferenced.
json::Value parsed_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Plays the service behind the controller: status is answered at once, while any other request
// counts as an execution and waits on a timer that ends only through release.
class GatedHost {
 public:
  explicit GatedHost(asio::io_context& io) : release_(io) {
    release_.expires_at(asio::steady_timer::time_point::max());
  }
  // Tests that need no overlap clear this directly, and their operations then finish within one
  // answer call.
  bool hold = true;
  int executions = 0;
  std::string error;  // the word every state change fails with, when set

  // The callable captures this, so its copies share one set of counters and flags, and the host
  // must outlive them all.
  AgentHost fn() {
    return [this](json::Value request) { return call(std::move(request)); };
  }
  void release() {
    // Clearing the flag lets later changes through, and the cancel wakes those already waiting;
    // without the flag the next change would wait again.
    hold = false;
    release_.cancel();
  }

 private:
  asio::awaitable<common::Result<json::Value>> call(json::Value request) {
    if (request.find("operation")->as_string() == "status") {
      co_return parsed_json(R"({"phase":"disconnected","busy":false,"countryRouting":false})");
    }
    // Counted before the wait, so a held operation already shows up in executions.
    ++executions;
    if (hold) {
      (void)co_await release_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Read after the wait, so a test can still choose the failure while the change is held.
    if (!error.empty()) co_return common::make_error(error);
    co_return parsed_json(R"({"phase":"disconnected","busy":false,"countryRouting":true})");
  }

  asio::steady_timer release_;
};

// The default wait of 30 lies inside the accepted 1 to 120, and the version stays at the request
// type's default.
cli::AgentRequest request(std::string_view id, cli::AgentCommand command, std::uint64_t wait = 30) {
  cli::AgentRequest r;
  r.id = std::string(id);
  r.wait_seconds = wait;
  r.command = std::move(command);
  return r;
}

// Gives an empty string when there is no error, so an expected code of "" means the request was
// accepted.
std::string code(const cli::AgentReply& reply) {
  return reply.error ? reply.error->code : std::string();
}

// Runs the controller on a context that the test drives by hand, with a manual clock for the
// deadlines. Members are built in the order declared: the host and the controller need io, and the
// controller also takes the host's callable and a reference to timing.
class AgentOperations : public ::testing::Test {
 protected:
  asio::io_context io;
  GatedHost host{io};
  pipe::testing::ManualTiming timing;
  std::shared_ptr<AgentController> controller =
      std::make_shared<AgentController>(io.get_executor(), host.fn(), timing);

  // Starts answering `r`; the reply lands in the returned slot.
  std::shared_ptr<std::optional<cli::AgentReply>> start(cli::AgentRequest r) {
    // Shared with the coroutine, which may fill the slot long after start has returned.
    auto slot = std::make_shared<std::optional<cli::AgentReply>>();
    // The lambda takes parameters instead of captures: parameters live in the coroutine's frame,
    // while captures would go with the temporary lambda at the end of this statement. The frame's
    // copy of the request is also what answer refers to while it waits.
    asio::co_spawn(
        io,
        [](std::shared_ptr<AgentController> c, cli::AgentRequest r,
           std::shared_ptr<std::optional<cli::AgentReply>> slot) -> asio::awaitable<void> {
          slot->emplace(co_await c->answer(r));
        }(controller, std::move(r), slot),
        asio::detached);
    settle();
    return slot;
  }
  // Runs what is ready (deadline waits poll every millisecond).
  void settle() {
    // A context that ran out of work stays stopped, so each round restarts it. The rounds take at
    // most about 20 ms of real time and do not move the manual clock.
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }
  // For requests that finish within one settle. One that is still waiting fails the test and
  // yields an empty reply.
  cli::AgentReply answer(cli::AgentRequest r) {
    auto slot = start(std::move(r));
    EXPECT_TRUE(slot->has_value());
    return slot->has_value() ? **slot : cli::AgentReply{};
  }
};

TEST_F(AgentOperations, ChecksComeInOrder) {
  struct Case {
    cli::AgentRequest request;
    const char* code;
  };
  auto versioned = [](std::uint32_t v, cli::AgentRequest r) {
    r.version = v;
    return r;
  };
  // The first case has a wrong version, a bad id and a wait of 0, yet only the version is
  // reported. Waits of 0 and 121 lie just outside the range, 1 and 120 on its ends. The legacy
  // command with a wait of 0 shows that the wait is checked before the command.
  const Case cases[] = {
      {versioned(2, request("x", cli::StatusCommand{}, 0)), "incompatible_protocol"},
      {request("x", cli::StatusCommand{}), "invalid_arguments"},
      {request(kIdA, cli::StatusCommand{}, 0), "invalid_arguments"},
      {request(kIdA, cli::StatusCommand{}, 121), "invalid_arguments"},
      {request(kIdA, cli::StatusCommand{}, 1), ""},
      {request(kIdA, cli::StatusCommand{}, 120), ""},
      {request("{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", cli::StatusCommand{}), ""},
      {request("urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef", cli::StatusCommand{}), ""},
      {request("0123abcd89abcdef0123456789abcdef", cli::StatusCommand{}), ""},
      {request(kIdA, cli::FilteringSetCommand{true}, 0), "invalid_arguments"},
      {request(kIdA, cli::FilteringSetCommand{true}), "unsupported_command"},
      {request(kIdA, cli::OperationCommand{"x"}), "invalid_arguments"},
  };
  for (const Case& c : cases) {
    const auto reply = answer(c.request);
    EXPECT_EQ(code(reply), c.code) << c.request.id << " " << c.request.wait_seconds;
    // These refusals come before registration, so there is no operation whose id they could carry.
    if (!reply.ok) {
      EXPECT_TRUE(reply.state.is_null());
      EXPECT_FALSE(reply.operation_id);
    }
  }
  const auto legacy = answer(request(kIdA, cli::BypassListCommand{}));
  EXPECT_EQ(legacy.error->next_action,
            "Legacy filtering and bypass commands were removed. Use routing on|off for the global "
            "split-routing switch and sites for saved exceptions.");
  // The accepted status requests reach the host too, but it does not count them, and they leave no
  // entry in the registry.
  EXPECT_EQ(host.executions, 0);
  EXPECT_EQ(controller->registered(), 0u);
}

TEST_F(AgentOperations, ARepeatedRequestAttachesToTheRunningOperation) {
  auto first = start(request(kIdA, cli::RoutingCommand{true}));
  // Same id and same command, so this one gets a reader of the first request's cell, and the host
  // is not called again.
  auto again = start(request(kIdA, cli::RoutingCommand{true}));
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(host.executions, 1);
  host.release();
  settle();
  ASSERT_TRUE(first->has_value() && again->has_value());
  EXPECT_EQ((*first)->outcome, "saved");
  EXPECT_EQ((*first)->operation_id, std::string(kIdA));
  // Comparing the written form covers the whole reply as a client would see it.
  EXPECT_EQ(write_reply(**first), write_reply(**again));
  EXPECT_FALSE(controller->gate().taken());

  // Once finished, the repeat gets the stored reply at once, with nothing run again.
  const auto stored = answer(request(kIdA, cli::RoutingCommand{true}));
  EXPECT_EQ(write_reply(stored), write_reply(**first));
  EXPECT_EQ(host.executions, 1);
}

TEST_F(AgentOperations, AStoredFailureIsReturnedToo) {
  host.hold = false;
  host.error = "serviceUnavailable";
  const auto failed = answer(request(kIdA, cli::AppsCommand{"add", "/a"}));
  EXPECT_EQ(code(failed), "serviceUnavailable");
  EXPECT_EQ(failed.operation_id, std::string(kIdA));
  // A failure is published like a success, so the repeat returns the stored error and does not
  // retry the command.
  const auto repeated = answer(request(kIdA, cli::AppsCommand{"add", "/a"}));
  EXPECT_EQ(write_reply(repeated), write_reply(failed));
  EXPECT_EQ(host.executions, 1);
}

TEST_F(AgentOperations, ConflictsBusyAndStatusWhileOneRuns) {
  auto running = start(request(kIdA, cli::SitesCommand{"add", "a.example", std::nullopt}));
  ASSERT_FALSE(running->has_value());

  // Same id, other site: the id search comes before the gate, so this is a conflict and not
  // "busy", although the gate is taken.
  const auto conflict = answer(request(kIdA, cli::SitesCommand{"add", "b.example", std::nullopt}));
  EXPECT_EQ(code(conflict), "request_id_conflict");
  EXPECT_EQ(conflict.operation_id, std::string(kIdA));
  EXPECT_EQ(conflict.error->next_action, "Inspect ovrim doctor --json and Ovrim VPN Settings.");

  // A new id gets as far as the gate and is turned away before an entry is made, so the registry
  // still holds one.
  const auto busy = answer(request(kIdB, cli::DisconnectCommand{}));
  EXPECT_EQ(code(busy), "busy");
  EXPECT_FALSE(busy.operation_id);
  EXPECT_EQ(controller->registered(), 1u);

  // Status goes straight to the host without the permit, so a running operation does not block it.
  const auto status = answer(request(kIdB, cli::StatusCommand{}));
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.outcome, "observed");

  // Looked up while running: pending at once, whatever the look-up's own wait.
  const auto pending = answer(request(kIdB, cli::OperationCommand{std::string(kIdA)}, 120));
  EXPECT_EQ(pending.outcome, "pending");
  EXPECT_EQ(code(pending), "operation_pending");
  EXPECT_EQ(pending.operation_id, std::string(kIdA));

  // An id spelled in the other case is another operation: busy, not attached.
  std::string upper(kIdA);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(code(answer(request(upper, cli::SitesCommand{"add", "a.example", std::nullopt}))),
            "busy");
  EXPECT_EQ(host.executions, 1);
  host.release();
  settle();
  EXPECT_EQ((*running)->outcome, "applied");
  // The gate is free again, so that spelling runs now.
  host.hold = false;
  const auto other = answer(request(upper, cli::SitesCommand{"add", "a.example", std::nullopt}));
  // The id comes back as it was received, not in a normalized spelling.
  EXPECT_EQ(other.operation_id, upper);
  EXPECT_EQ(host.executions, 2);
}

TEST_F(AgentOperations, TheClientWaitEndsPendingAndTheResultIsFetchedLater) {
  auto waiting = start(request(kIdA, cli::RoutingCommand{true}, 1));
  // The wait of 1 second began at the clock's present time, so 999 ms falls one short and the next
  // millisecond reaches the deadline.
  timing.clock.advance(std::chrono::milliseconds(999));
  settle();
  EXPECT_FALSE(waiting->has_value());
  timing.clock.advance(std::chrono::milliseconds(1));
  settle();
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ((*waiting)->outcome, "pending");
  EXPECT_EQ((*waiting)->operation_id, std::string(kIdA));

  // The client's deadline ended only its wait; the operation is still held here. By now the
  // registry's entry has the only reader left, and that is enough for the reply to be stored.
  host.release();
  settle();
  // The look-up has an id of its own, kIdB, but the reply carries that of the operation it asks
  // about.
  const auto fetched = answer(request(kIdB, cli::OperationCommand{std::string(kIdA)}));
  EXPECT_TRUE(fetched.ok);
  EXPECT_EQ(fetched.outcome, "saved");
  EXPECT_EQ(fetched.operation_id, std::string(kIdA));

  // kIdB has served only as the id of a look-up, which registers nothing, so no operation is known
  // by it.
  const auto unknown = answer(request(kIdA, cli::OperationCommand{std::string(kIdB)}));
  EXPECT_EQ(code(unknown), "operation_unknown");
  EXPECT_EQ(unknown.operation_id, std::string(kIdB));
}

TEST_F(AgentOperations, TheOldestRegistrationMakesRoomForThe129th) {
  host.hold = false;
  auto id_of = [](int n) {
    char text[37];
    // The prefix has 24 characters and the padded number 12, which with the ending zero fills the
    // 37 bytes. For 1 the id ends in 000000000001.
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return std::string(text);
  };
  // Each operation must finish before the next starts, or the gate would answer "busy"; that is
  // why hold is off.
  for (int n = 1; n <= static_cast<int>(kMaxRegisteredOperations); ++n) {
    ASSERT_TRUE(answer(request(id_of(n), cli::RoutingCommand{true})).ok);
  }
  EXPECT_EQ(controller->registered(), kMaxRegisteredOperations);
  // At exactly 128 entries nothing has been dropped yet, and the oldest can still be fetched.
  EXPECT_TRUE(answer(request(kIdB, cli::OperationCommand{id_of(1)})).ok);

  ASSERT_TRUE(answer(request(id_of(129), cli::RoutingCommand{true})).ok);
  EXPECT_EQ(controller->registered(), kMaxRegisteredOperations);
  const auto gone = answer(request(kIdB, cli::OperationCommand{id_of(1)}));
  EXPECT_EQ(code(gone), "operation_unknown");
  EXPECT_EQ(gone.operation_id, id_of(1));
  // Only one entry made room, and the look-ups in between added none, so the second oldest is
  // still there.
  EXPECT_TRUE(answer(request(kIdB, cli::OperationCommand{id_of(2)})).ok);
}

TEST(ResultCellTest, WakesReadersOnPublishAndOnTheWritersEnd) {
  asio::io_context io;
  auto cell = std::make_shared<ResultCell>(io.get_executor());
  int woke = 0;
  // Runs only what is ready and returns at once, so waiters that nothing has woken stay suspended.
  auto poll = [&io] {
    io.restart();
    io.poll();
  };
  auto wait = [](std::shared_ptr<ResultCell> c, int& n) -> asio::awaitable<void> {
    co_await c->changed();
    ++n;
  };
  // Two waiters on one cell: a single publish must wake both, taking the count from 0 to 2.
  asio::co_spawn(io, wait(cell, woke), asio::detached);
  asio::co_spawn(io, wait(cell, woke), asio::detached);
  poll();
  EXPECT_EQ(woke, 0);
  cell->publish(cli::success_result("applied", json::Value()));
  poll();
  EXPECT_EQ(woke, 2);
  // The cell already has a value, yet this waiter suspends: changed looks only at whether the cell
  // is closed, so it takes the close to bring the count to 3.
  asio::co_spawn(io, wait(cell, woke), asio::detached);
  poll();
  cell->close();
  poll();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(cell->closed());
  {
    CellReader reader(cell);
    // A copy counts as a reader of its own. The test's plain shared pointer to the cell does not,
    // so the count falls back to 0 after the scope.
    CellReader copy(reader);
    EXPECT_EQ(cell->readers(), 2u);
  }
  EXPECT_EQ(cell->readers(), 0u);
}

}  // namespace
}  // namespace ovrim::tray
