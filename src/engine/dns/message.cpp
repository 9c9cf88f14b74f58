/*
 * Decodes the wire form of a DNS message into a Message. parse reads the six header numbers, then
 * walks the questions and the three record sections with a single WireReader, whose position
 * carries over from one step to the next, so the sections have to be read in wire order. Record
 * data goes through read_data, which follows the parts data_layout gives for the type and so
 * expands the names inside it. The first error ends the parse, and no partly filled message
 * reaches the caller.
 */
#include "engine/dns/message.hpp"

#include "engine/dns/wire_layout.hpp"

namespace ovrim::engine::dns {

namespace {

// A cursor over bytes it does not own, so the buffer must outlive the reader. pos_ stays at or
// below wire_.size(); the subtractions in number and take would wrap around otherwise.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> wire) : wire_(wire) {}
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == wire_.size(); }
  // Big-endian: the bytes 01 2C give (1 << 8) | 0x2C = 300. A failed read leaves the position
  // where it was.
  Outcome<std::uint32_t> number(std::size_t bytes) {
    if (wire_.size() - pos_ < bytes) return Error::message("message ends early");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | wire_[pos_++];
    return v;
  }
  Outcome<std::span<const std::uint8_t>> take(std::size_t n) {
    if (wire_.size() - pos_ < n) return Error::message("message ends early");
    auto s = wire_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // An uncompressed copy of the name at the current position.
  Outcome<std::vector<std::uint8_t>> name() {
    std::vector<std::uint8_t> out;
    std::size_t p = pos_;
    bool jumped = false;
    for (;;) {
      if (p >= wire_.size()) return Error::message("name runs past the end");
      const std::uint8_t len = wire_[p];
      // Both top bits set mark a pointer, whose other 14 bits are an offset from the start of the
      // message: C0 0C leads to byte 12, the first one after the header.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= wire_.size()) return Error::message("name runs past the end");
        const std::size_t target = ((len & 0x3Fu) << 8) | wire_[p + 1];
        // A chain of pointers alone must end, since each leads further back. A cycle that passes
        // through labels adds bytes to out on every round, so the 255 limit below ends it.
        if (target >= p) return Error::message("compression pointer does not point back");
        // Reading resumes after the first pointer, wherever the copied labels came from; later
        // jumps must not move the position again.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Error::message("unknown label type");
      if (p + 1 + len > wire_.size()) return Error::message("label runs past the end");
      // The length byte is copied with its label, and the closing zero too, so out is a complete
      // wire name and the limit of 255 counts all of these.
      out.insert(out.end(), wire_.begin() + static_cast<std::ptrdiff_t>(p),
                 wire_.begin() + static_cast<std::ptrdiff_t>(p + 1 + len));
      if (out.size() > 255) return Error::message("name too long");
      p += 1 + len;
      if (len == 0) break;
    }
    if (!jumped) pos_ = p;
    return out;
  }

 private:
  std::span<const std::uint8_t> wire_;
  std::size_t pos_ = 0;
};

// Works on the whole message and not on a slice of `length` bytes, because pointers inside the
// data refer to offsets in the message. The result can be longer than `length` once names are
// expanded.
Outcome<std::vector<std::uint8_t>> read_data(WireReader& r, std::uint16_t type,
                                             std::size_t length) {
  const std::size_t end = r.pos() + length;
  std::vector<std::uint8_t> out;
  for (char part : data_layout(type)) {
    if (part == 'n') {
      auto n = r.name();
      if (!n) return std::move(n).error();
      out.insert(out.end(), n->begin(), n->end());
    } else if (part == '2') {
      auto b = r.take(2);
      if (!b) return std::move(b).error();
      out.insert(out.end(), b->begin(), b->end());
    } else {
      if (r.pos() > end) break;
      auto b = r.take(end - r.pos());
      if (!b) return std::move(b).error();
      out.insert(out.end(), b->begin(), b->end());
    }
    // A name can cross the end of its record and still lie inside the message, which the reader
    // alone would accept.
    if (r.pos() > end) return Error::message("record data overruns its length");
  }
  if (r.pos() != end) return Error::message("record data does not fill its length");
  return out;
}

Status read_records(WireReader& r, std::size_t count, std::vector<Record>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    Record rec;
    auto name = r.name();
    if (!name) return std::move(name).error();
    rec.name = wire_to_name(*name);
    auto type = r.number(2);
    auto klass = r.number(2);
    auto ttl = r.number(4);
    auto length = r.number(2);
    // One test after four reads is enough: if the ttl fails with two bytes left, the length still
    // reads them, but the missing ttl is caught here.
    if (!type || !klass || !ttl || !length) return Error::message("record ends early");
    rec.type = static_cast<std::uint16_t>(*type);
    rec.klass = static_cast<std::uint16_t>(*klass);
    rec.ttl = *ttl;
    auto data = read_data(r, rec.type, *length);
    if (!data) return std::move(data).error();
    rec.data = std::move(*data);
    out.push_back(std::move(rec));
  }
  return {};
}

// The inverse of flags_of. For example 0x8580 sets response, authoritative, recursion_desired and
// recursion_available, with opcode and rcode 0.
void read_flags(std::uint32_t flags, Message& m) {
  m.response = (flags & 0x8000u) != 0;
  m.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xFu);
  m.authoritative = (flags & 0x0400u) != 0;
  m.truncated = (flags & 0x0200u) != 0;
  m.recursion_desired = (flags & 0x0100u) != 0;
  m.recursion_available = (flags & 0x0080u) != 0;
  m.authentic_data = (flags & 0x0020u) != 0;
  m.checking_disabled = (flags & 0x0010u) != 0;
  m.rcode = static_cast<std::uint8_t>(flags & 0xFu);
}

}  // namespace

Outcome<Message> parse(std::span<const std::uint8_t> wire) {
  WireReader r(wire);
  Message m;
  std::uint32_t header[6];
  for (auto& h : header) {
    auto v = r.number(2);
    if (!v) return Error::message("message shorter than its header");
    h = *v;
  }
  m.id = static_cast<std::uint16_t>(header[0]);
  read_flags(header[1], m);
  // The count comes from the wire, so nothing is reserved from it; a count that is too high ends
  // at the first read past the end.
  for (std::uint32_t i = 0; i < header[2]; ++i) {
    auto name = r.name();
    if (!name) return std::move(name).error();
    auto type = r.number(2);
    auto klass = r.number(2);
    if (!type || !klass) return Error::message("question ends early");
    m.questions.push_back({wire_to_name(*name), static_cast<std::uint16_t>(*type),
                           static_cast<std::uint16_t>(*klass)});
  }
  if (auto st = read_records(r, header[3], m.answers); !st) return std::move(st).error();
  if (auto st = read_records(r, header[4], m.authority); !st) return std::move(st).error();
  if (auto st = read_records(r, header[5], m.additional); !st) return std::move(st).error();
  if (!r.at_end()) return Error::message("bytes after the message");
  return m;
}

}  // namespace ovrim::engine::dns
