/*
 * Turns a UTF-8 host name into its lower-case ASCII form. domain_to_ascii lower-cases the whole
 * name first, because the encoder takes code points as they come, then walks the labels between
 * dots: ASCII ones are copied, others pass through code_points and punycode_encode. A failure in
 * any step yields nullopt for the whole name.
 */
#include "common/publicsuffix/domain_ascii.hpp"

#include <cstdint>
#include <limits>

#include "common/apps/unicode_lower.hpp"

namespace ovrim::publicsuffix {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr char32_t kInitialN = 0x80;
// A DNS label holds at most 63 bytes; longer input cannot give a usable label.
constexpr std::size_t kMaxLabelCodePoints = 63;

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Sets the bias for the next number from the size of the last. The loop divides by 35 until delta
// is at most 455, and each division raises the result by 36.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const auto decoded = app_paths::decode_utf8(text);
    if (!decoded) return std::nullopt;
    out.push_back(decoded->code_point);
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
  if (label.size() > kMaxLabelCodePoints) return std::nullopt;
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  if (basic > 0) out.push_back('-');
  char32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    char32_t m = std::numeric_limits<char32_t>::max();
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Each step of n counts once per insertion position, handled + 1 of them. For münchen, n goes
    // from 128 to 252 with 6 handled: 124 * 7 = 868.
    const std::uint64_t step = std::uint64_t(m - n) * (handled + 1);
    if (delta + step > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    delta += static_cast<std::uint32_t>(step);
    n = m;
    for (char32_t c : label) {
      // Code points below n are already placed, so passing one moves the position on; a wrap to 0
      // is an overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      // For ü alone delta is 124: the digits 19, 3 and 0 give tda.
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view name) {
  auto lowered = app_paths::to_unicode_lower(name);
  if (!lowered) return std::nullopt;
  std::string out;
  std::string_view rest = *lowered;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // An empty label counts as ASCII, so a..b keeps both of its dots.
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      out += label;
    } else {
      const auto points = code_points(label);
      if (!points) return std::nullopt;
      const auto encoded = punycode_encode(*points);
      if (!encoded) return std::nullopt;
      out += "xn--";
      out += *encoded;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace ovrim::publicsuffix
