// Writing messages, with name compression.

#include <string>
#include <unordered_map>

#include "common/random.hpp"
#include "engine/dns/message.hpp"
#include "engine/dns/wire_layout.hpp"

namespace ovrim::engine::dns {

namespace {

// Collects the message and remembers where each name suffix was written. Offsets count from the
// start of out_, so the header has to go through the same writer before any name.
class WireWriter {
 public:
  std::vector<std::uint8_t>& bytes() { return out_; }
  void number(std::uint32_t v, std::size_t bytes) {
    for (std::size_t i = bytes; i > 0; --i)
      out_.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
  }
  // Writes uncompressed labels, replacing the longest suffix already written by a pointer.
  void name(std::span<const std::uint8_t> labels) {
    std::size_t i = 0;
    while (i < labels.size() && labels[i] != 0) {
      // The key holds raw bytes with their length bytes and closing zero, so only whole suffixes
      // match, and names differing in case are not merged.
      const std::string suffix(reinterpret_cast<const char*>(labels.data()) + i, labels.size() - i);
      const auto it = offsets_.find(suffix);
      if (it != offsets_.end()) {
        number(0xC000u | it->second, 2);
        return;
      }
      // A pointer has 14 bits for the offset, so a suffix at 0x4000 or later cannot be a target
      // and is not recorded.
      if (out_.size() < 0x4000) offsets_.emplace(suffix, static_cast<std::uint16_t>(out_.size()));
      const std::size_t n = labels[i];
      out_.insert(out_.end(), labels.begin() + static_cast<std::ptrdiff_t>(i),
                  labels.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
      i += 1 + n;
    }
    // Reached when no suffix matched; the root name is this zero byte alone.
    out_.push_back(0);
  }

 private:
  std::vector<std::uint8_t> out_;
  std::unordered_map<std::string, std::uint16_t> offsets_;  // name suffix -> where it stands
};

// The length of the uncompressed name at the start of `data`.
std::size_t name_length(std::span<const std::uint8_t> data) {
  // Steps from one length byte to the next. The result counts the closing zero, and empty data
  // gives 0.
  std::size_t i = 0;
  while (i < data.size() && data[i] != 0) i += 1 + data[i];
  return std::min(i + 1, data.size());
}

// Takes the data apart by the same layout read_data uses. Names pass through w.name, so they are
// compressed and can serve as targets for later names.
void write_data(WireWriter& w, const Record& rec) {
  std::span<const std::uint8_t> rest(rec.data);
  for (char part : data_layout(rec.type)) {
    if (part == 'n') {
      const auto n = name_length(rest);
      w.name(rest.first(n));
      rest = rest.subspan(n);
    } else {
      const auto n = part == '2' ? std::min<std::size_t>(2, rest.size()) : rest.size();
      w.bytes().insert(w.bytes().end(), rest.begin(),
                       rest.begin() + static_cast<std::ptrdiff_t>(n));
      rest = rest.subspan(n);
    }
  }
}

Status write_records(WireWriter& w, const std::vector<Record>& records) {
  for (const auto& rec : records) {
    auto name = name_to_wire(rec.name);
    if (!name) return std::move(name).error();
    w.name(*name);
    w.number(rec.type, 2);
    w.number(rec.klass, 2);
    w.number(rec.ttl, 4);
    // The length is known only after the names are compressed, so two zero bytes hold its place.
    // The place is kept as an index because the vector may reallocate while the data is written.
    const std::size_t length_at = w.bytes().size();
    w.number(0, 2);
    write_data(w, rec);
    // The 2 leaves out the length field itself. MX data of 21 bytes whose name ends in an already
    // written "example.test." shrinks to 2 + 5 + 2 = 9.
    const std::size_t length = w.bytes().size() - length_at - 2;
    // Has to come before the casts below, which would silently drop the higher bits.
    if (length > 0xFFFF) return Error::message("record data too long");
    w.bytes()[length_at] = static_cast<std::uint8_t>(length >> 8);
    w.bytes()[length_at + 1] = static_cast<std::uint8_t>(length);
  }
  return {};
}

// The inverse of read_flags. Opcode and rcode are masked to four bits so that a larger value
// cannot spill into the neighbouring flags.
std::uint16_t flags_of(const Message& m) {
  std::uint32_t f = static_cast<std::uint32_t>(m.opcode & 0xFu) << 11;
  if (m.response) f |= 0x8000u;
  if (m.authoritative) f |= 0x0400u;
  if (m.truncated) f |= 0x0200u;
  if (m.recursion_desired) f |= 0x0100u;
  if (m.recursion_available) f |= 0x0080u;
  if (m.authentic_data) f |= 0x0020u;
  if (m.checking_disabled) f |= 0x0010u;
  return static_cast<std::uint16_t>(f | (m.rcode & 0xFu));
}

}  // namespace

Outcome<std::vector<std::uint8_t>> build(const Message& m) {
  // The header has 16 bits for each count; a larger section would be written with a wrong count.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      m.additional.size() > 0xFFFF) {
    return Error::message("too many entries");
  }
  WireWriter w;
  w.number(m.id, 2);
  w.number(flags_of(m), 2);
  w.number(static_cast<std::uint32_t>(m.questions.size()), 2);
  w.number(static_cast<std::uint32_t>(m.answers.size()), 2);
  w.number(static_cast<std::uint32_t>(m.authority.size()), 2);
  w.number(static_cast<std::uint32_t>(m.additional.size()), 2);
  for (const auto& q : m.questions) {
    auto name = name_to_wire(q.name);
    if (!name) return std::move(name).error();
    w.name(*name);
    w.number(q.type, 2);
    w.number(q.klass, 2);
  }
  // The order must match the one parse reads, as the sections are told apart only by the counts in
  // the header.
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    if (auto st = write_records(w, *section); !st) return std::move(st).error();
  }
  if (w.bytes().size() > kMaxMessageBytes) return Error::message("message too long");
  // bytes() returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.bytes());
}

Message make_query(std::string name, std::uint16_t type, bool recursion_desired) {
  Message m;
  std::uint8_t id[2];
  common::fill_random(id);
  m.id = static_cast<std::uint16_t>((id[0] << 8) | id[1]);
  m.recursion_desired = recursion_desired;
  // An empty name becomes ".", the root.
  if (name.empty() || name.back() != '.') name.push_back('.');
  m.questions.push_back({std::move(name), type, kClassIn});
  return m;
}

// The record sections start empty, and authoritative, truncated, authentic_data and
// checking_disabled stay false; a caller that needs them sets them afterwards.
Message make_response(const Message& query, std::uint8_t rcode) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.opcode = query.opcode;
  m.recursion_desired = query.recursion_desired;
  m.recursion_available = true;
  m.rcode = rcode;
  m.questions = query.questions;
  return m;
}

// The size is tested along with the type, since a record can carry data of another length; such a
// record gives nullopt.
std::optional<IpAddress> Record::address() const {
  if (type == kTypeA && data.size() == 4)
    return IpAddress::v4({data[0], data[1], data[2], data[3]});
  if (type == kTypeAaaa && data.size() == 16) {
    common::Ipv6Bytes b{};
    std::copy(data.begin(), data.end(), b.begin());
    return IpAddress::v6(b);
  }
  return std::nullopt;
}

// The name can be read from the data alone because names in it are kept uncompressed.
std::optional<std::string> Record::target() const {
  if (type != kTypeCname && type != kTypeNs && type != kTypePtr) return std::nullopt;
  return wire_to_name(data);
}

}  // namespace ovrim::engine::dns
