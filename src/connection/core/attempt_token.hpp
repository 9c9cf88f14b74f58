#pragma once
// The cancellation and deadline of one connect attempt, and the watch that turns them into
// "cancelled" or "connectionTimedOut" beside every wait of a start.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace ovrim::connection {

inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kConnectionTimedOut = "connectionTimedOut";

// The service's connection generation as an attempt sees it: a disconnect or a new "start"
// changes it and wakes every waiter.
class GenerationSource {
 public:
  virtual ~GenerationSource() = default;
  virtual std::uint64_t generation() const = 0;
  // Resolves once the generation differs from `seen` (at once when it already does); false when
  // the wait itself was cancelled.
  virtual asio::awaitable<bool> wait_generation_change(std::uint64_t seen) = 0;
};

// A generation cell with its change notifier, for code that has no service state of its own.
class GenerationCell final : public GenerationSource {
 public:
  explicit GenerationCell(std::uint64_t initial = 0) : value_(initial) {}
  std::uint64_t generation() const override { return value_.load(); }
  asio::awaitable<bool> wait_generation_change(std::uint64_t seen) override;
  // Moves the generation on by one and wakes the waiters. Any thread.
  std::uint64_t advance();

 private:
  struct Waiter;
  std::atomic<std::uint64_t> value_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct AttemptToken {
  std::shared_ptr<GenerationSource> generation;  // none: the attempt cannot be cancelled
  std::uint64_t expected_generation = 0;
  common::Clock::MonotonicTime deadline{};
  const common::Clock* clock = &common::SystemClock::instance();
};

// The token's word right now: "cancelled", "connectionTimedOut", or none while it holds.
std::optional<std::string> token_state(const AttemptToken& token);

// Never succeeds: resolves with "cancelled" once the generation differs from the expected one,
// or with "connectionTimedOut" once the deadline has come. Race it against a wait with
// asio's awaitable operators; the wait that loses is cancelled. Cancellation is not thread-safe:
// await it, and every race it is part of, on one strand (or a context run by one thread).
asio::awaitable<std::string> poll_with_deadline(AttemptToken token);

}  // namespace ovrim::connection
