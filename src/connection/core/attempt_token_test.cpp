/*
 * Checks the token's immediate word with a hand-moved clock, then the waiting coroutine with the
 * system clock and real short delays. token_of takes the expected generation from the cell when
 * the token is built, so an advance after that counts as a cancellation.
 */
#include "connection/core/attempt_token.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>

namespace ovrim::connection {
namespace {

using namespace std::chrono_literals;

AttemptToken token_of(std::shared_ptr<GenerationCell> cell, std::chrono::milliseconds left,
                      const common::Clock& clock = common::SystemClock::instance()) {
  AttemptToken t;
  t.generation = cell;
  // Without a cell the deadline alone can end the attempt.
  t.expected_generation = cell ? cell->generation() : 0;
  t.deadline = clock.monotonic_now() + left;
  t.clock = &clock;
  return t;
}

std::string run_poll(asio::io_context& io, AttemptToken token) {
  auto f = asio::co_spawn(io, poll_with_deadline(std::move(token)), asio::use_future);
  io.run();
  // run() leaves the context stopped once its work is done; restarting lets a test poll on it
  // again.
  io.restart();
  return f.get();
}

TEST(AttemptToken, StateBeforeAnyWait) {
  common::ManualClock clock;
  auto cell = std::make_shared<GenerationCell>(4);
  auto token = token_of(cell, 10s, clock);
  EXPECT_FALSE(token_state(token));
  // Lands exactly on the deadline, which already counts as passed.
  clock.advance(10s);
  EXPECT_EQ(token_state(token), "connectionTimedOut");
  cell->advance();
  // A changed generation wins over a passed deadline.
  EXPECT_EQ(token_state(token), "cancelled");
}

TEST(AttemptToken, PollResolvesOnGenerationChange) {
  asio::io_context io;
  auto cell = std::make_shared<GenerationCell>();
  std::thread changer([cell] {
    std::this_thread::sleep_for(50ms);
    cell->advance();
  });
  EXPECT_EQ(run_poll(io, token_of(cell, 60s)), "cancelled");
  changer.join();
}

TEST(AttemptToken, PollResolvesAtDeadline) {
  asio::io_context io;
  EXPECT_EQ(run_poll(io, token_of(std::make_shared<GenerationCell>(), 30ms)), "connectionTimedOut");
  EXPECT_EQ(run_poll(io, token_of(nullptr, 30ms)), "connectionTimedOut");
  EXPECT_EQ(run_poll(io, token_of(nullptr, -1ms)), "connectionTimedOut");
}

TEST(AttemptToken, ChangeBeforeTheWaitIsNotMissed) {
  asio::io_context io;
  auto cell = std::make_shared<GenerationCell>();
  auto token = token_of(cell, 60s);
  // The token expects 0 and the cell holds 1 before the poll begins, so the poll must compare
  // values and not just wait for a wake-up.
  cell->advance();
  EXPECT_EQ(run_poll(io, token), "cancelled");
}

}  // namespace
}  // namespace ovrim::connection
