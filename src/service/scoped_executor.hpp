#pragma once
// An executor that puts a per-thread journal context (a trace, a back end) in scope around every
// piece of work run through it, on whichever worker thread that piece runs, and takes it out
// again before the thread does anything else. A scope guard held across a coroutine's wait would
// leak its context into the thread it left and miss the one it resumes on; this does neither.

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <utility>

namespace ovrim::service {

// `Scope` is a guard constructed from a `const Value&`; `Value` compares with ==. The value is
// shared between copies, as an executor must copy without throwing.
template <class Scope, class Value>
class ScopedExecutor {
 public:
  ScopedExecutor(asio::any_io_executor inner, std::shared_ptr<const Value> value)
      : inner_(std::move(inner)), value_(std::move(value)) {}

  template <class Property>
  auto query(const Property& p) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> decltype(asio::any_io_executor(asio::require(std::declval<const asio::any_io_executor&>(),
                                                      p)),
                  ScopedExecutor(std::declval<asio::any_io_executor>(),
                                 std::declval<std::shared_ptr<const Value>>())) {
    return ScopedExecutor(asio::require(inner_, p), value_);
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> decltype(asio::any_io_executor(asio::prefer(std::declval<const asio::any_io_executor&>(),
                                                     p)),
                  ScopedExecutor(std::declval<asio::any_io_executor>(),
                                 std::declval<std::shared_ptr<const Value>>())) {
    return ScopedExecutor(asio::prefer(inner_, p), value_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([value = value_, f = std::forward<Function>(f)]() mutable {
      Scope scope(*value);
      std::move(f)();
    });
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && *a.value_ == *b.value_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const Value> value_;
};

// `inner` with `value` in scope (through a `Scope` guard) for everything run through it. Work
// spawned on it, and every completion of that work, runs there too.
template <class Scope, class Value>
asio::any_io_executor with_scope(const asio::any_io_executor& inner, Value value) {
  return ScopedExecutor<Scope, Value>(inner, std::make_shared<const Value>(std::move(value)));
}

}  // namespace ovrim::service
