/*
 * Takes the recent records from the end of a journal text and returns them in their original
 * order. Lines are walked backwards, judged one at a time and collected until the text, the byte
 * limit or the line limit ends the walk, so the newest lines win when space is short.
 */
#include "diagnostics/journal_tail.hpp"

#include <optional>
#include <vector>

#include "common/json.hpp"
#include "diagnostics/log_record.hpp"

namespace ovrim::diagnostics {

namespace {

// Walks the lines of a text from the last to the first; a final "\n" yields no empty last line.
class ReverseLines {
 public:
  // end_ is the exclusive end of the next line to return.
  explicit ReverseLines(std::string_view text) : text_(text), end_(text.size()) {
    if (!text_.empty() && text_.back() == '\n') --end_;
    done_ = text_.empty();
  }

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    // The search starts before end_, and the zero test keeps end_ - 1 from wrapping. For "a\nb\n",
    // end_ starts at 3 and yields "b", then becomes 1 and yields "a".
    const std::size_t newline = end_ == 0 ? std::string_view::npos : text_.rfind('\n', end_ - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text_.substr(begin, end_ - begin);
    if (newline == std::string_view::npos) {
      done_ = true;
    } else {
      end_ = newline;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view text_;
  std::size_t end_;
  bool done_ = false;
};

enum class LineFate { kKeep, kOutsideWindow, kBad };

LineFate judge(std::string_view line, std::uint64_t now_ms, std::uint64_t window_ms,
               std::string& serialised) {
  // Tested before parsing, so an oversized line costs no parse.
  if (line.size() > kMaxJournalLineBytes) return LineFate::kBad;
  auto parsed = common::json::parse(line);
  if (!parsed.ok()) return LineFate::kBad;
  auto record = normalize_record(*parsed);
  if (!record) return LineFate::kBad;
  const std::uint64_t stamp = record->find("timestampMs")->as_unsigned();
  // Must precede the subtraction, which would wrap for a stamp in the future. A record exactly
  // window_ms old is kept.
  if (stamp > now_ms) return LineFate::kBad;
  if (now_ms - stamp > window_ms) return LineFate::kOutsideWindow;
  serialised = record_line(*record);
  return LineFate::kKeep;
}

}  // namespace

Excerpt read_jsonl_tail(std::string_view text, std::uint64_t now_ms, std::uint64_t window_ms) {
  Excerpt out;
  out.truncated = text.size() > kMaxExcerptBytes;
  std::vector<std::string> kept;
  std::size_t kept_bytes = 0;
  ReverseLines lines(text);
  std::string serialised;
  for (std::size_t examined = 0; examined < kMaxLinesExamined; ++examined) {
    const auto line = lines.next();
    if (!line) break;
    const LineFate fate = judge(*line, now_ms, window_ms, serialised);
    if (fate == LineFate::kBad) {
      out.truncated = true;
      continue;
    }
    // The walk goes on, because lines are not assumed to be in time order.
    if (fate == LineFate::kOutsideWindow) continue;
    // Stops at the first record that does not fit, so no smaller, older one is added behind a gap.
    if (kept_bytes + serialised.size() > kMaxExcerptBytes) {
      out.truncated = true;
      break;
    }
    kept_bytes += serialised.size();
    kept.push_back(std::move(serialised));
    serialised.clear();
  }
  out.jsonl.reserve(kept_bytes);
  // Records were gathered newest line first; reading them backwards restores the file's order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.jsonl += *it;
  return out;
}

}  // namespace ovrim::diagnostics
