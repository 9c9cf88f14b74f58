#pragma once
// Walking the lines of a JSON Lines text: a line ends at "\n", one "\r" before it is dropped, a
// last line without "\n" counts, and nothing follows a final "\n".

#include <string_view>

namespace ovrim::diagnostics {

template <class Visit>
void for_each_jsonl_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace ovrim::diagnostics
