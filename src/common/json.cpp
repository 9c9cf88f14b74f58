/*
 * Reads JSON text into a tree of values by recursive descent and supplies the lookup and number
 * formatting that go with it. A single cursor moves forward through the bytes, and each parsing
 * step either consumes its construct or records a reason and returns false, which unwinds the
 * whole parse. Objects and arrays recurse through the general value step with a depth count.
 * Strings are unescaped and checked as UTF-8 while they are copied, and numbers are sorted into
 * exact integers or floating point.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.hpp"

namespace ovrim::common::json {

// The variant index is also the type: type() casts it to the enum, so the order of the
// alternatives and of the enumerators must stay in step.
Value Value::make_array(Array a) { return Value(Storage(std::in_place_index<6>, std::move(a))); }
Value Value::make_object(Object o) { return Value(Storage(std::in_place_index<7>, std::move(o))); }

// A linear scan in document order, so when duplicate keys were kept the first one is found. The
// pointer refers into this value and is lost when its members change.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key_view() == key) return &m.value;
  }
  return nullptr;
}

std::string format_float(double v) {
  if (!std::isfinite(v)) return "null";
  // "-0" reads back as an integer; only the fraction keeps the sign of a negative zero.
  if (v == 0 && std::signbit(v)) return "-0.0";
  char buf[32];
  // Without a precision argument to_chars writes the shortest text that reads back to the same
  // double, which fits well within 32 characters. It adds no terminator, so the end pointer sets
  // the length.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// The cursor p_ never passes end_, and the code tests for the end before it reads a byte. The text
// needs to live only as long as the parse, because strings are copied out of it.
class Parser {
 public:
  Parser(std::string_view text, int max_depth, DuplicateKeys duplicates)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        max_depth_(max_depth),
        duplicates_(duplicates) {}

  Result<Value> run() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return make_error(kInvalidJson, detail_);
    skip_ws();
    // Also catches what a value step leaves behind: "truex" stops after "true" and "01" after the
    // "0".
    if (p_ != end_) return make_error(kInvalidJson, "unexpected data after the document");
    return v;
  }

 private:
  // Returns false so that callers can fail in one statement. The pointer is kept, not the text, so
  // pass string literals only.
  bool fail(const char* what) {
    detail_ = what;
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    // The length test must come first, or the comparison could read past the end of the input.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // `depth` counts the containers already open around this value. Scalars ignore it, so "[[1]]"
  // reaches depth 2 and not 3.
  bool parse_value(Value& out, int depth) {
    if (p_ == end_) return fail("unexpected end of input");
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        WipingString s;
        if (!parse_string(s)) return false;
        out = Value::make_string(std::move(s));
        return true;
      }
      case 't':
        // Set before the word is checked. A mismatch fails the whole parse, so the early value
        // never reaches the caller.
        out = Value::make_bool(true);
        return literal("true");
      case 'f':
        out = Value::make_bool(false);
        return literal("false");
      case 'n':
        out = Value();
        return literal("null");
      default:
        return parse_number(out);
    }
  }

  bool parse_object(Value& out, int depth) {
    // Checked before anything is consumed or recursed into, which bounds the call stack on deeply
    // nested input.
    if (depth > max_depth_) return fail("nesting too deep");
    ++p_;  // '{'
    Object members;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value::make_object(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      // This also runs after a comma, so a trailing comma as in {"a":1,} is refused for want of a
      // key.
      if (p_ == end_ || *p_ != '"') return fail("expected a key");
      Member m;
      if (!parse_string(m.key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail("expected ':'");
      ++p_;
      skip_ws();
      if (!parse_value(m.value, depth)) return false;
      members.push_back(std::move(m));
      skip_ws();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return fail("expected ',' or '}'");
      ++p_;
      break;
    }
    if (duplicates_ == DuplicateKeys::kRefuse && has_duplicate_key(members)) {
      return fail("duplicate key");
    }
    out = Value::make_object(std::move(members));
    return true;
  }

  static bool has_duplicate_key(const Object& members) {
    const std::size_t n = members.size();
    // Up to 16 members take at most 120 comparisons and no allocation. Larger objects sort views
    // of their keys, which brings equal keys side by side and avoids quadratic time.
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[i].key_view() == members[j].key_view()) return true;
        }
      }
      return false;
    }
    std::vector<std::string_view> keys;
    keys.reserve(n);
    for (const auto& m : members) keys.push_back(m.key_view());
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  bool parse_array(Value& out, int depth) {
    if (depth > max_depth_) return fail("nesting too deep");
    ++p_;  // '['
    Array items;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value::make_array(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      // The element is built in place. The nested call fills only this element and does not grow
      // `items`, so the reference stays valid. After a trailing comma the "]" is parsed as a value
      // and refused.
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return fail("expected ',' or ']'");
      ++p_;
      break;
    }
    out = Value::make_array(std::move(items));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    // One check covers all four digits, so the loop needs no test for the end.
    if (end_ - p_ < 4) return fail("truncated \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return fail("invalid \\u escape");
      }
    }
    return true;
  }

  bool escape(WipingString& out) {
    if (p_ == end_) return fail("truncated escape");
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
    // Code points above U+FFFF are escaped as a high and a low surrogate, which must follow each
    // other directly.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate");
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // Length of the well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
  std::size_t utf8_sequence() const {
    const std::size_t avail = static_cast<std::size_t>(end_ - p_);
    const unsigned char b0 = p_[0];
    // Tests the bound before the byte, so a sequence cut off by the end of input counts as
    // malformed.
    auto cont = [&](std::size_t i) { return i < avail && (p_[i] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes. None
    // of them matches a range here, so they end at the final return of 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (avail < 2) return 0;
      const unsigned char b1 = p_[1];
      if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
      if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (avail < 2) return 0;
      const unsigned char b1 = p_[1];
      if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
      if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  bool parse_string(WipingString& out) {
    ++p_;  // opening quote
    for (;;) {
      // Plain ASCII is copied a run at a time. The loop stops at the end, a quote, a backslash, a
      // control character or a byte of 0x80 and above, and the code below handles each of these.
      const unsigned char* run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail("unterminated string");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail("control character in string");
      const std::size_t n = utf8_sequence();
      if (n == 0) return fail("malformed UTF-8");
      out.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& out) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    // This is the fallback for every byte that starts no other value, so stray characters end
    // here, as does a lone "-".
    if (p_ == end_ || !digit(*p_)) return fail("invalid value");
    const unsigned char* int_start = p_;
    // A leading zero stands alone. Further digits stay unread and the caller refuses them.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const unsigned char* int_end = p_;
    bool is_integer = true;
    if (p_ != end_ && *p_ == '.') {
      is_integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (is_integer) {
      std::uint64_t magnitude = 0;
      // Only the digits are converted, without the sign, so that the full unsigned range is
      // available to both cases below.
      auto r = std::from_chars(reinterpret_cast<const char*>(int_start),
                               reinterpret_cast<const char*>(int_end), magnitude);
      if (r.ec == std::errc() && !negative) {
        out = Value::make_unsigned(magnitude);
        return true;
      }
      // The limit is 2^63, the magnitude of the lowest signed value. Unsigned subtraction wraps,
      // so the cast reaches that value without signed overflow. "-0" also lands here, as a
      // negative integer of value 0.
      if (r.ec == std::errc() && magnitude <= (std::uint64_t{1} << 63)) {
        out = Value::make_negative(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
    }
    // Fractions, exponents and integers beyond 64 bits are kept as floating point.
    double d = 0;
    // Converts from `start`, so the sign is included. The grammar was checked above, so forms such
    // as "inf" that from_chars would take never get here.
    auto r =
        std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    if (r.ec == std::errc::result_out_of_range) d = negative ? -HUGE_VAL : HUGE_VAL;
    out = Value::make_float(d);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  int max_depth_;
  DuplicateKeys duplicates_;
  const char* detail_ = "";
};

}  // namespace

Result<Value> parse(std::string_view text, int max_depth, DuplicateKeys duplicates) {
  // Each call gets its own parser, so no state passes from one document to the next.
  return Parser(text, max_depth, duplicates).run();
}

}  // namespace ovrim::common::json
