#pragma once
// Engine failures form a chain: every error may wrap a cause, so a caller far away can still ask
// for the operating-system error number at the bottom, for the stage tag somebody attached on the
// way, or for a marker kind, without the text of any link ever leaving the process.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "common/value_or.hpp"

namespace ovrim::engine {

class Error {
 public:
  // A leaf with a text only.
  static Error message(std::string text);
  // A leaf carrying an operating-system error number (errno on Linux, the Windows error number on
  // Windows). A number of 0 is kept as "no number".
  static Error system(int code, std::string text);
  // A leaf from an error code of the socket layer; `what` names the failed operation.
  static Error from(const std::error_code& ec, std::string_view what);

  // A new link with its own text whose cause is this error.
  Error wrap(std::string text) const;
  // A new link whose text is this error's text and which carries a stage tag.
  Error tagged(std::string_view stage) const;
  // A new link with its own text and a marker kind (for example the kind of failure that decides
  // how a caller reports it), whose cause is this error.
  Error with_kind(std::string_view kind, std::string text) const;

  // This link's text; a tagged link shows its cause's text unchanged.
  const std::string& text() const;
  // The wrapped cause, or nullptr at the bottom of the chain.
  const Error* cause() const;
  // This link's own system number (0 when it has none), stage ("" when untagged) and kind.
  int own_code() const;
  std::string_view own_stage() const;
  std::string_view own_kind() const;

  // The first non-zero system number met walking from this link to the bottom.
  std::optional<int> system_code() const;
  // The first link that carries a stage tag, or nullptr.
  const Error* first_staged() const;
  // True when a link of the chain carries this kind.
  bool has_kind(std::string_view kind) const;
  // True when the first system number of the chain equals `code`.
  bool is_system_code(int code) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Attaches `stage` unless a link of the chain already carries a stage: the first tag attached, the
// innermost and most specific one, wins.
Error tag_stage(const Error& error, std::string_view stage);

// Either a value or an Error.
template <class T>
class [[nodiscard]] Outcome : public common::ValueOr<T, Error> {
 public:
  Outcome(T value)
      : common::ValueOr<T, Error>(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Outcome(Error error)                                                          // NOLINT: implicit
      : common::ValueOr<T, Error>(std::in_place_index<1>, std::move(error)) {}
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Outcome<void>;

}  // namespace ovrim::engine
