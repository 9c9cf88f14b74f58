/*
 * Checks that a trace identifier follows a coroutine through its executor and that new identifiers
 * are fresh. One coroutine, spawned with identifier a, with b or with none, hops through a shared
 * thread pool and then reports what current_trace_id() sees, which the futures hand back to the
 * test thread. A second test looks at the identifiers with_new_trace() makes.
 */
#include "pipe/trace_context.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <vector>

namespace ovrim::pipe {
namespace {

asio::awaitable<std::optional<common::Uuid>> read_after_waits() {
  // The task hops through the runtime before it reads the identifier.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return co_await current_trace_id();
}

TEST(TraceContext, OnlyTasksOfAHostRequestSeeTheirIdentifier) {
  asio::thread_pool pool(4);
  const auto a = *common::parse_uuid("11111111-1111-4111-8111-111111111111");
  const auto b = *common::parse_uuid("22222222-2222-4222-8222-222222222222");
  std::vector<std::future<std::optional<common::Uuid>>> traced_a, traced_b, plain;
  // Sixty tasks share four threads, so an identifier kept per thread instead of in the executor
  // would show up in the wrong task.
  for (int i = 0; i < 20; ++i) {
    traced_a.push_back(asio::co_spawn(TraceExecutor(pool.get_executor(), a), read_after_waits(),
                                      asio::use_future));
    traced_b.push_back(asio::co_spawn(TraceExecutor(pool.get_executor(), b), read_after_waits(),
                                      asio::use_future));
    plain.push_back(asio::co_spawn(pool.get_executor(), read_after_waits(), asio::use_future));
  }
  for (auto& f : traced_a) EXPECT_EQ(f.get(), a);
  for (auto& f : traced_b) EXPECT_EQ(f.get(), b);
  for (auto& f : plain) EXPECT_FALSE(f.get());
}

TEST(TraceContext, NewTraceIsAVersion4Identifier) {
  asio::io_context context;
  const auto executor = with_new_trace(context.get_executor());
  // The version is the high half of byte 6, so 0x41 >> 4 gives 4.
  EXPECT_EQ(executor.trace_id().bytes[6] >> 4, 4);
  EXPECT_NE(with_new_trace(context.get_executor()).trace_id(), executor.trace_id());
}

}  // namespace
}  // namespace ovrim::pipe
