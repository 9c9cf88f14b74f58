#pragma once
// Small pieces several sources of the command-line client share: the refusal code of a malformed
// command line, word matching and the refusal of unusable storage.

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::cli {

inline constexpr std::string_view kInvalidArguments = "invalid_arguments";

inline bool one_of(std::string_view word, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), word) != choices.end();
}

inline common::Error storage_unavailable() { return common::make_error("storage_unavailable"); }

}  // namespace ovrim::cli
