#include "common/publicsuffix/public_suffix.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/publicsuffix/rule_table.hpp"

namespace ovrim::publicsuffix {
namespace {

using detail::Rule;

std::uint8_t rule_flags(std::string_view base) {
  const auto table = detail::rules();
  const auto it = std::lower_bound(table.begin(), table.end(), base,
                                   [](const Rule& r, std::string_view b) { return r.base < b; });
  return (it != table.end() && it->base == base) ? it->flags : 0;
}

// Byte offsets at which the labels of `name` begin, left to right; empty when a label is empty.
std::vector<std::size_t> label_starts(std::string_view name) {
  std::vector<std::size_t> starts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = name.find('.', begin);
    const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end == begin) return {};
    starts.push_back(begin);
    if (dot == std::string_view::npos) return starts;
    begin = dot + 1;
  }
}

// Index into `starts` of the label where the public suffix begins, or nullopt. An exception rule
// prevails over every other rule; otherwise the rule covering the most labels does.
std::optional<std::size_t> suffix_label(std::string_view name,
                                        const std::vector<std::size_t>& starts) {
  const std::size_t n = starts.size();
  std::vector<std::uint8_t> flags(n);
  for (std::size_t i = 0; i < n; ++i) flags[i] = rule_flags(name.substr(starts[i]));

  std::optional<std::size_t> longest;
  for (std::size_t i = 0; i < n; ++i) {
    if ((flags[i] & detail::kException) != 0) return i + 1;  // the rule's parent is the suffix
    const bool wildcard = i + 1 < n && (flags[i + 1] & detail::kWildcard) != 0;
    if (!longest && ((flags[i] & detail::kNormal) != 0 || wildcard)) longest = i;
  }
  return longest;
}

}  // namespace

std::optional<std::string_view> public_suffix(std::string_view name) {
  const auto starts = label_starts(name);
  if (starts.empty()) return std::nullopt;
  const auto label = suffix_label(name, starts);
  if (!label || *label >= starts.size()) return std::nullopt;
  return name.substr(starts[*label]);
}

std::optional<std::string_view> registrable_domain(std::string_view name) {
  const auto starts = label_starts(name);
  if (starts.empty()) return std::nullopt;
  const auto label = suffix_label(name, starts);
  if (!label || *label == 0 || *label > starts.size()) return std::nullopt;
  return name.substr(starts[*label - 1]);
}

}  // namespace ovrim::publicsuffix
