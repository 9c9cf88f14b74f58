#pragma once
// The shape every result type of the tree shares: a value of T, or a failure of type E. The result
// types derive from it and add only how they are built and what their failure says.

#include <utility>
#include <variant>

namespace ovrim::common {

template <class T, class E>
class [[nodiscard]] ValueOr {
 public:
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 protected:
  ValueOr(std::in_place_index_t<0>, T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ValueOr(std::in_place_index_t<1>, E failure) : v_(std::in_place_index<1>, std::move(failure)) {}

 private:
  std::variant<T, E> v_;
};

}  // namespace ovrim::common
