#pragma once
// Failures are values: a Result holds either a value or an Error whose `code` is a code word that
// may cross process boundaries. `detail` is for this process only (logs of the developer, test
// messages) and never leaves it.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/value_or.hpp"

namespace ovrim::common {

struct Error {
  std::string code;
  std::string detail;

  friend bool operator==(const Error& a, const Error& b) { return a.code == b.code; }
};

inline Error make_error(std::string_view code, std::string_view detail = {}) {
  return Error{std::string(code), std::string(detail)};
}

template <class T>
class [[nodiscard]] Result : public ValueOr<T, Error> {
 public:
  Result(T value) : ValueOr<T, Error>(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : ValueOr<T, Error>(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  const std::string& code() const { return this->error().code; }
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  const std::string& code() const { return error_.code; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace ovrim::common
