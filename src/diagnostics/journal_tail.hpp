#pragma once
// A bounded, recent excerpt of one journal's text: read from the end towards the start, every
// line normalised, lines outside the time window left out. Whatever a bound cuts off, or a bad
// line, marks the excerpt truncated instead of failing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxExcerptBytes = 2'097'152;
inline constexpr std::size_t kMaxJournalLineBytes = 4096;  // without "\n" and "\r"
inline constexpr std::size_t kMaxLinesExamined = 100'000;

struct Excerpt {
  std::string jsonl;  // normalised records, oldest first, each ending in "\n"
  bool truncated = false;
};

Excerpt read_jsonl_tail(std::string_view text, std::uint64_t now_ms, std::uint64_t window_ms);

}  // namespace ovrim::diagnostics
