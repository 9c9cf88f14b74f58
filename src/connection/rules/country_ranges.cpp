/*
 * Turns the compiled-in country text into a list of ranges, and that list into the text of a rule
 * set. Both results are kept in function-local statics, which C++ initializes once even when
 * threads race; the first request for the full rule text also fills the range list. The ranges are
 * only views, so the text they were cut from must outlive them.
 */
#include "connection/rules/country_ranges.hpp"

#include "common/json.hpp"
#include "connection/rules/rule_sets.hpp"

namespace ovrim::connection {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<std::string_view> split_country_ranges(std::string_view text) {
  std::vector<std::string_view> ranges;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // The last line may lack its LF. It needs its own case, since npos + 1 wraps to 0, nothing
    // would be removed and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.front() != '#') ranges.push_back(line);
  }
  return ranges;
}

// Written straight into the text rather than through a document tree: the list is large, holds
// nothing secret, and its one key needs no sorting.
std::string build_country_rule_set(const std::vector<std::string_view>& ranges) {
  std::string out;
  out.reserve(64 + ranges.size() * 22);
  common::json::StringWriter w(out);
  w.begin_object().key("rules").begin_array().begin_object().key("ip_cidr").begin_array();
  for (std::string_view range : ranges) w.string(range);
  w.end_array().end_object().end_array();
  w.key("version").unsigned_integer(kRuleSetVersion).end_object();
  return out;
}

const std::vector<std::string_view>& load_country_ranges() {
  static const std::vector<std::string_view> ranges = split_country_ranges(built_in_country_text());
  return ranges;
}

const std::string& country_rule_text(bool country_routing) {
  if (country_routing) {
    static const std::string with_ranges = build_country_rule_set(load_country_ranges());
    return with_ranges;
  }
  static const std::string empty(kEmptyRuleSet);
  return empty;
}

}  // namespace ovrim::connection
