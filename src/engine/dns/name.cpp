// Names: text and wire forms.

#include "engine/core/text.hpp"
#include "engine/dns/message.hpp"

namespace ovrim::engine::dns {

namespace {

// A space is not plain, so it is written as "\032". Dot and backslash are left out because they
// have a meaning in the text form.
bool plain_byte(std::uint8_t c) { return c > 0x20 && c < 0x7F && c != '.' && c != '\\'; }

// One escape after a backslash: "\X" or "\DDD"; advances i past it.
std::optional<std::uint8_t> read_escape(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return std::nullopt;
  const char c = text[i];
  if (c < '0' || c > '9') {
    ++i;
    return static_cast<std::uint8_t>(c);
  }
  // Exactly three decimal digits are read: "032" gives ((0 * 10) + 3) * 10 + 2 = 32. Three digits
  // can reach 999, hence the test against 255 below.
  if (i + 3 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const char d = text[i + k];
    if (d < '0' || d > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(d - '0');
  }
  if (v > 255) return std::nullopt;
  i += 3;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

Outcome<std::vector<std::uint8_t>> name_to_wire(std::string_view text) {
  std::vector<std::uint8_t> wire;
  // The general loop would see a dot after an empty label and refuse it.
  if (text == ".") {
    wire.push_back(0);
    return wire;
  }
  std::vector<std::uint8_t> label;
  // Ends the current label, writing its length byte first. More than 63 would reach into the two
  // top bits that WireReader::name takes as the mark of a pointer; an empty label would write a
  // zero byte and end the name early.
  auto flush = [&]() -> bool {
    if (label.empty() || label.size() > 63) return false;
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '.') {
      if (!flush()) return Error::message("empty or long label");
      ++i;
      continue;
    }
    if (c == '\\') {
      ++i;
      const auto b = read_escape(text, i);
      if (!b) return Error::message("bad escape in name");
      // The byte goes straight into the label, so an escaped dot does not end it: "a\.b.test"
      // starts with a label of three bytes.
      label.push_back(*b);
      continue;
    }
    label.push_back(static_cast<std::uint8_t>(c));
    ++i;
  }
  // After a final dot the label is already empty, so "example.test" and "example.test." give the
  // same bytes. Empty text gives the root.
  if (!label.empty() && !flush()) return Error::message("long label");
  wire.push_back(0);
  if (wire.size() > 255) return Error::message("name too long");
  return wire;
}

std::string wire_to_name(std::span<const std::uint8_t> labels) {
  static constexpr char kDigits[] = "0123456789";
  std::string out;
  std::size_t i = 0;
  while (i < labels.size() && labels[i] != 0) {
    const std::size_t n = labels[i++];
    // The second condition stops at the end of the span when a length byte promises more than is
    // there.
    for (std::size_t k = 0; k < n && i < labels.size(); ++k, ++i) {
      const std::uint8_t c = labels[i];
      if (plain_byte(c)) {
        out.push_back(static_cast<char>(c));
      } else if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('\\');
        // Always three digits, as read_escape expects: byte 9 becomes "\009".
        out.push_back(kDigits[c / 100]);
        out.push_back(kDigits[(c / 10) % 10]);
        out.push_back(kDigits[c % 10]);
      }
    }
    out.push_back('.');
  }
  // Without any label no dot was added, so the root needs its own.
  return out.empty() ? "." : out;
}

std::string canonical_name(std::string_view text) {
  if (text.size() >= 2 && text.back() == '.' && text[text.size() - 2] == '\\') {
    return ascii_lower(text);  // an escaped dot ends the last label, it is no final dot
  }
  return rule_name(text);
}

}  // namespace ovrim::engine::dns
