#include "connection/attempts/probe_race.hpp"

#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <random>
#include <utility>

namespace ovrim::connection {

namespace {

bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

asio::awaitable<QueryOutcome> guarded(const ProbeQuery& exchange, std::string name) {
  co_return co_await exchange(std::move(name));
}

}  // namespace

asio::awaitable<common::Status> race_probe_queries(const ProbeQuery& exchange,
                                                   std::string first_name, std::string second_name,
                                                   bool record, const ObservationSink& sink) {
  // Both exchanges and the race's cancellation run on one strand: a cancellation may only be
  // delivered where its operation runs.
  const auto executor = asio::make_strand(co_await asio::this_coro::executor);
  // Which question is launched first is drawn afresh for every race.
  if (coin()) std::swap(first_name, second_name);
  // Named before the co_await: GCC 12 destroys temporaries made within a co_await expression
  // twice.
  auto a = asio::co_spawn(executor, guarded(exchange, std::move(first_name)),
                          asio::experimental::deferred);
  auto b = asio::co_spawn(executor, guarded(exchange, std::move(second_name)),
                          asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(a), std::move(b));
  // A success ends the race at once; a failure waits for the other exchange.
  auto until_success = [](const std::exception_ptr& error, const QueryOutcome& outcome) {
    return !error && outcome.result ? asio::cancellation_type::terminal
                                    : asio::cancellation_type::none;
  };
  auto [order, error_a, outcome_a, error_b, outcome_b] =
      co_await group.async_wait(until_success, asio::use_awaitable);
  const auto succeeded = [](const std::exception_ptr& error, const QueryOutcome& outcome) {
    return !error && outcome.result;
  };
  if (succeeded(error_a, outcome_a) || succeeded(error_b, outcome_b)) co_return common::Status{};
  auto& earlier = order[0] == 0 ? outcome_a : outcome_b;
  auto& later = order[0] == 0 ? outcome_b : outcome_a;
  const auto& later_error = order[0] == 0 ? error_b : error_a;
  if (record && sink) {
    auto records = std::move(earlier.observations);
    records.insert(records.end(), std::make_move_iterator(later.observations.begin()),
                   std::make_move_iterator(later.observations.end()));
    sink(std::move(records));
  }
  if (later_error || later.result.ok()) {
    co_return common::make_error("dnsUnavailable", "probe exchange ended without an answer");
  }
  co_return std::move(later.result);
}

}  // namespace ovrim::connection
