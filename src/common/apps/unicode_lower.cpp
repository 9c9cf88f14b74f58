/*
 * Decodes UTF-8 and builds white-space trimming and two lower-case mappings on top of it. Text
 * passes through decode_utf8 one code point at a time, and one malformed sequence makes the whole
 * operation give nothing. Trimming and the full mapping decode everything first, the latter
 * because a capital sigma depends on its neighbours; the simple mapping needs no context and works
 * as it reads. The table lookups are binary searches, so the tables must be sorted by first code
 * point and must not overlap.
 */
#include "common/apps/unicode_lower.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <vector>

namespace ovrim::app_paths {

namespace {

using common::append_utf8;

using unicode_tables::CodePointRange;
using unicode_tables::LowerRange;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

// The search finds the first range that starts after cp, so only the range before it can hold cp.
// With ranges 10-20 and 30-40, 25 finds the second, and the first ends at 20, so the answer is
// false. When the search stops at the first range there is none before it to read.
bool in_ranges(const CodePointRange* ranges, std::size_t count, char32_t cp) {
  const CodePointRange* end = ranges + count;
  const auto* it = std::upper_bound(
      ranges, end, cp, [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) {
  return in_ranges(unicode_tables::kCasedRanges, unicode_tables::kCasedRangeCount, cp);
}

bool is_case_ignorable(char32_t cp) {
  return in_ranges(unicode_tables::kCaseIgnorableRanges, unicode_tables::kCaseIgnorableRangeCount,
                   cp);
}

char32_t simple_lower(char32_t cp) {
  const LowerRange* begin = unicode_tables::kLowerRanges;
  const LowerRange* end = begin + unicode_tables::kLowerRangeCount;
  const auto* it =
      std::upper_bound(begin, end, cp, [](char32_t c, const LowerRange& r) { return c < r.first; });
  if (it == begin) return cp;
  const LowerRange& r = *(it - 1);
  // The stride serves alphabets where capitals and small letters alternate. In a range that starts
  // at 0x100 with stride 2 and delta 1, 0x102 becomes 0x103, while 0x101 leaves a remainder of 1
  // and stays as it is.
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  // The delta can be negative, as for the Kelvin sign (U+212A to U+006B), so the sum is made in a
  // signed type.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

std::optional<std::vector<char32_t>> decode_all(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = decode_utf8(text);
    if (!d) return std::nullopt;
    out.push_back(d->code_point);
    text.remove_prefix(d->length);
  }
  return out;
}

// A capital sigma takes the final form when a cased letter precedes it and none follows it,
// case-ignorable characters being skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  // Reaching the start of the text counts as no letter before, so a lone sigma is not final;
  // reaching the end below counts as no letter after.
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  return k == cps.size() || !is_cased(cps[k]);
}

}  // namespace

std::optional<Decoded> decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read before any length check, so callers must rule out empty text first.
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // For E2 84 AA, cp goes from 0x2 to 0x84 to 0x212A.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches longer overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::optional<std::string_view> trim_unicode_white_space(std::string_view text) {
  // Checking the whole text first is what lets the loops below use decode results and step back
  // over bytes without further tests. The returned view points into the caller's text.
  const auto cps = decode_all(text);
  if (!cps) return std::nullopt;
  std::size_t lead = 0;
  std::size_t first = 0;
  while (first < cps->size() && is_unicode_white_space((*cps)[first])) {
    lead += decode_utf8(text.substr(lead))->length;
    ++first;
  }
  text.remove_prefix(lead);
  std::size_t last = cps->size();
  // For text that is all white space, last equals first here, so the loop does not touch the view
  // that is now empty.
  while (last > first && is_unicode_white_space((*cps)[last - 1])) {
    // Step back over the continuation bytes to the lead byte of the character that ends here.
    std::size_t n = 1;
    while ((static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) ++n;
    text.remove_suffix(n);
    --last;
  }
  return text;
}

std::optional<std::string> to_unicode_lower(std::string_view text) {
  const auto cps = decode_all(text);
  if (!cps) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps->size(); ++i) {
    const char32_t cp = (*cps)[i];
    if (cp == kCapitalSigma) {
      append_utf8(out, is_final_sigma(*cps, i) ? kFinalSigma : kSmallSigma);
    } else if (cp == kCapitalIWithDot) {
      append_utf8(out, U'i');
      append_utf8(out, kCombiningDotAbove);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

std::optional<std::string> to_simple_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = decode_utf8(text);
    if (!d) return std::nullopt;
    // The two code points the full mapping treats apart have simple mappings of their own.
    const char32_t cp = d->code_point;
    if (cp == kCapitalSigma) {
      append_utf8(out, kSmallSigma);
    } else if (cp == kCapitalIWithDot) {
      append_utf8(out, U'i');
    } else {
      append_utf8(out, simple_lower(cp));
    }
    text.remove_prefix(d->length);
  }
  return out;
}

}  // namespace ovrim::app_paths
