#include "service/current_trace.hpp"

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <utility>

#include "connection/journal/trace_scope.hpp"

namespace ovrim::service {

namespace {

namespace journal = connection::journal;

class TraceScopeExecutor {
 public:
  TraceScopeExecutor(asio::any_io_executor inner, std::optional<common::Uuid> trace)
      : inner_(std::move(inner)), trace_(trace) {}

  template <class Property>
  auto query(const Property& p) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> decltype(asio::any_io_executor(asio::require(std::declval<const asio::any_io_executor&>(),
                                                      p)),
                  TraceScopeExecutor(std::declval<asio::any_io_executor>(), std::nullopt)) {
    return TraceScopeExecutor(asio::require(inner_, p), trace_);
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> decltype(asio::any_io_executor(asio::prefer(std::declval<const asio::any_io_executor&>(),
                                                     p)),
                  TraceScopeExecutor(std::declval<asio::any_io_executor>(), std::nullopt)) {
    return TraceScopeExecutor(asio::prefer(inner_, p), trace_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([trace = trace_, f = std::forward<Function>(f)]() mutable {
      journal::TraceScope scope(trace);
      std::move(f)();
    });
  }

  friend bool operator==(const TraceScopeExecutor& a, const TraceScopeExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.trace_ == b.trace_;
  }
  friend bool operator!=(const TraceScopeExecutor& a, const TraceScopeExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::any_io_executor inner_;
  std::optional<common::Uuid> trace_;
};

}  // namespace

asio::any_io_executor with_trace(const asio::any_io_executor& inner,
                                 std::optional<common::Uuid> trace) {
  return TraceScopeExecutor(inner, trace);
}

std::optional<common::Uuid> current_trace() { return journal::current_trace(); }

}  // namespace ovrim::service
