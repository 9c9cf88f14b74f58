#pragma once
// Strict JSON reading and compact JSON writing.
//
// The reader refuses what a lenient parser would quietly accept: duplicate keys (compared after
// unescaping), nesting of 128 levels or more, malformed UTF-8 and lone surrogate escapes, a byte
// order mark, and any byte but white space after the document. Integers keep their exact value
// (unsigned 64-bit, or signed for negative ones) and remember that they were written as integers,
// so callers can refuse fractions, exponents and quoted numbers. Every string the reader builds
// lives in wiping memory, so a document holding a key leaves no copy behind.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::common::json {

enum class Type { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in document order

class Value {
 public:
  Value() = default;
  static Value make_bool(bool b);
  static Value make_unsigned(std::uint64_t v);
  static Value make_negative(std::int64_t v);
  static Value make_float(double v);
  static Value make_string(WipingString s);
  static Value make_array(Array a);
  static Value make_object(Object o);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Boolean; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  // A JSON integer without sign, fraction or exponent.
  bool is_unsigned() const { return type() == Type::Unsigned; }

  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_unsigned() const { return std::get<2>(v_); }
  std::int64_t as_negative() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  std::string_view as_string() const {
    const auto& s = std::get<5>(v_);
    return {s.data(), s.size()};
  }
  WipingString& string_storage() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // The member of an object with this key, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               WipingString, Array, Object>;
  explicit Value(Storage s);
  Storage v_;
};

struct Member {
  WipingString key;
  Value value;
  std::string_view key_view() const { return {key.data(), key.size()}; }
};

// Defined once Member is complete: the variant holds vectors of it.
inline Value::Value(Storage s) : v_(std::move(s)) {}
inline Value Value::make_bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
inline Value Value::make_unsigned(std::uint64_t v) {
  return Value(Storage(std::in_place_index<2>, v));
}
inline Value Value::make_negative(std::int64_t v) {
  return Value(Storage(std::in_place_index<3>, v));
}
inline Value Value::make_float(double v) { return Value(Storage(std::in_place_index<4>, v)); }
inline Value Value::make_string(WipingString s) {
  return Value(Storage(std::in_place_index<5>, std::move(s)));
}

inline constexpr int kMaxDepth =
    127;  // arrays and objects nested this deep are read; one more is not

// What the reader does with a key that occurs twice in one object.
enum class DuplicateKeys {
  kRefuse,  // the document is refused
  kKeep,    // every member is kept in document order; the caller decides which one counts
};

// Reads one whole document. Space, tab, line feed and carriage return may surround it. A refusal
// has the code "invalid_json" and a detail that stays inside the process.
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth,
                    DuplicateKeys duplicates = DuplicateKeys::kRefuse);

inline constexpr std::string_view kInvalidJson = "invalid_json";

// Shortest text that reads back as the same double ("null" for non-finite values).
std::string format_float(double v);

// Appends text as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for those
// controls, \u00XX (lower-case hex) for the other controls below U+0020, everything else raw.
template <class Buffer>
void append_string(Buffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto put = [&out](std::string_view s) {
    out.insert(out.end(), reinterpret_cast<const typename Buffer::value_type*>(s.data()),
               reinterpret_cast<const typename Buffer::value_type*>(s.data() + s.size()));
  };
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\b':
        put("\\b");
        break;
      case '\t':
        put("\\t");
        break;
      case '\n':
        put("\\n");
        break;
      case '\f':
        put("\\f");
        break;
      case '\r':
        put("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, 6));
      }
    }
  }
  put(text.substr(run));
  out.push_back('"');
}

// Compact writer with automatic separators. Keys and values are written in the order of the calls.
template <class Buffer>
class BasicWriter {
 public:
  explicit BasicWriter(Buffer& out) : out_(out) {}

  BasicWriter& begin_object() { return open('{'); }
  BasicWriter& end_object() { return close('}'); }
  BasicWriter& begin_array() { return open('['); }
  BasicWriter& end_array() { return close(']'); }
  BasicWriter& key(std::string_view k) {
    separate();
    append_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
  }
  BasicWriter& string(std::string_view s) {
    separate();
    append_string(out_, s);
    return *this;
  }
  BasicWriter& unsigned_integer(std::uint64_t v) {
    char buf[24];
    std::size_t n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    separate();
    while (n > 0) out_.push_back(buf[--n]);
    return *this;
  }
  BasicWriter& signed_integer(std::int64_t v) {
    if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
    separate();
    out_.push_back('-');
    after_key_ = true;  // the digits follow without a separator
    return unsigned_integer(0 - static_cast<std::uint64_t>(v));
  }
  BasicWriter& boolean(bool b) { return raw(b ? "true" : "false"); }
  BasicWriter& null() { return raw("null"); }
  // A value given as ready JSON text.
  BasicWriter& raw(std::string_view json_text) {
    separate();
    for (char c : json_text) out_.push_back(static_cast<typename Buffer::value_type>(c));
    return *this;
  }
  Buffer& buffer() { return out_; }

 private:
  BasicWriter& open(char c) {
    separate();
    out_.push_back(c);
    first_.push_back(true);
    return *this;
  }
  BasicWriter& close(char c) {
    out_.push_back(c);
    first_.pop_back();
    return *this;
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_.push_back(',');
    }
  }

  Buffer& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

using Writer = BasicWriter<SecretBytes>;
using StringWriter = BasicWriter<std::string>;

// Writes a parsed value back compactly, members in document order.
template <class Buffer>
void write_value(BasicWriter<Buffer>& w, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      w.null();
      break;
    case Type::Boolean:
      w.boolean(v.as_bool());
      break;
    case Type::Unsigned:
      w.unsigned_integer(v.as_unsigned());
      break;
    case Type::Negative:
      w.signed_integer(v.as_negative());
      break;
    case Type::Float:
      w.raw(format_float(v.as_float()));
      break;
    case Type::String:
      w.string(v.as_string());
      break;
    case Type::Array:
      w.begin_array();
      for (const auto& item : v.as_array()) write_value(w, item);
      w.end_array();
      break;
    case Type::Object:
      w.begin_object();
      for (const auto& m : v.as_object()) {
        w.key(m.key_view());
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

// Writes a value back compactly with the members of every object in ascending byte order of their
// keys (arrays keep their order), whatever order the value holds them in.
template <class Buffer>
void write_value_sorted(BasicWriter<Buffer>& w, const Value& v) {
  if (v.is_array()) {
    w.begin_array();
    for (const auto& item : v.as_array()) write_value_sorted(w, item);
    w.end_array();
    return;
  }
  if (!v.is_object()) {
    write_value(w, v);
    return;
  }
  std::vector<const Member*> order;
  order.reserve(v.as_object().size());
  for (const auto& m : v.as_object()) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* a, const Member* b) { return a->key_view() < b->key_view(); });
  w.begin_object();
  for (const Member* m : order) {
    w.key(m->key_view());
    write_value_sorted(w, m->value);
  }
  w.end_object();
}

}  // namespace ovrim::common::json
