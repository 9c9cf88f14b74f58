#pragma once
// The trace identifier of the host request a task serves. A request handler runs its work on a
// `TraceExecutor`: the runtime's executor plus the request's identifier. Every coroutine and
// completion of that task runs on it, whichever worker thread picks it up, so code anywhere in the
// task can read the identifier with `current_trace_id()`; code running on a plain executor finds
// none.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <optional>
#include <utility>

#include "common/uuid.hpp"

namespace ovrim::pipe {

class TraceExecutor {
 public:
  TraceExecutor(asio::any_io_executor inner, const common::Uuid& trace_id)
      : inner_(std::move(inner)), trace_id_(trace_id) {}

  const common::Uuid& trace_id() const noexcept { return trace_id_; }
  const asio::any_io_executor& inner() const noexcept { return inner_; }

  // The executor's properties are those of the wrapped executor; the trace travels along.
  template <class Property>
  auto query(const Property& p) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  requires requires(const asio::any_io_executor& e, const Property& p) {
    asio::any_io_executor(asio::require(e, p));
  }
  TraceExecutor require(const Property& p) const {
    return TraceExecutor(asio::require(inner_, p), trace_id_);
  }
  template <class Property>
  requires requires(const asio::any_io_executor& e, const Property& p) {
    asio::any_io_executor(asio::prefer(e, p));
  }
  TraceExecutor prefer(const Property& p) const {
    return TraceExecutor(asio::prefer(inner_, p), trace_id_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute(std::forward<Function>(f));
  }

  friend bool operator==(const TraceExecutor& a, const TraceExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.trace_id_ == b.trace_id_;
  }
  friend bool operator!=(const TraceExecutor& a, const TraceExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::any_io_executor inner_;
  common::Uuid trace_id_;
};

// The executor for one host request: `executor` carrying a fresh version-4 identifier.
TraceExecutor with_new_trace(const asio::any_io_executor& executor);

// The trace identifier of the task this coroutine runs in, if it serves a host request.
asio::awaitable<std::optional<common::Uuid>> current_trace_id();

}  // namespace ovrim::pipe
