#include "pipe/trace_context.hpp"

#include <asio/this_coro.hpp>

#include <typeinfo>

namespace ovrim::pipe {

TraceExecutor with_new_trace(const asio::any_io_executor& executor) {
  return TraceExecutor(executor, common::new_uuid_v4());
}

asio::awaitable<std::optional<common::Uuid>> current_trace_id() {
  const auto executor = co_await asio::this_coro::executor;
  // target() alone does not check the wrapped type; target_type() does.
  if (executor.target_type() != typeid(TraceExecutor)) co_return std::nullopt;
  co_return executor.target<TraceExecutor>()->trace_id();
}

}  // namespace ovrim::pipe
