/*
 * Recognises TLS, HTTP/1 and QUIC from the first bytes of a flow and extracts the host name in
 * lower case. sniff_with tries the named sniffers in order; they keep no state between calls, so
 * after a "need more" answer the caller passes the bytes again from the start with the new ones
 * added. The binary formats are read through nested Reader objects, one for each length-prefixed
 * block, so a wrong inner length cannot reach outside its block. Reads past the end yield zeros or
 * empty spans and set a flag, which the parsers test after a group of reads.
 */
#include "engine/core/sniff.hpp"

#include "engine/core/quic_initial.hpp"
#include "engine/core/text.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace ovrim::engine {

namespace {

using SniffStatus = SniffResult::Status;

// Reads big-endian fields from a byte span and remembers whether it ran past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool short_read() const { return short_; }
  std::size_t left() const { return d_.size() - pos_; }
  // Missing bytes count as zero and set the flag, so a zero means nothing until short_read has
  // been tested. The result holds at most four bytes; 01 02 gives 1 * 256 + 2 = 258.
  std::uint32_t number(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    // Hands out nothing rather than a part, and jumps to the end so that later fields are not read
    // from the wrong place.
    if (left() < n) {
      short_ = true;
      pos_ = d_.size();
      return {};
    }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::uint8_t byte() {
    if (pos_ >= d_.size()) {
      short_ = true;
      return 0;
    }
    return d_[pos_++];
  }
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

std::string lower_text(std::span<const std::uint8_t> bytes) {
  return ascii_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The server name in the extensions of a ClientHello body, if any.
std::optional<std::string> server_name(Reader& ext) {
  while (ext.left() >= 4) {
    const auto type = ext.number(2);
    // The inner number call runs first, so take starts just behind the length field. For the name
    // a.com the extension body has 10 bytes: a list length of 8, then one type byte, a two-byte
    // name length of 5 and the name.
    Reader body(ext.take(ext.number(2)));
    if (ext.short_read()) return std::nullopt;
    if (type != 0) continue;
    Reader list(body.take(body.number(2)));
    while (list.left() >= 3) {
      const auto name_type = list.number(1);
      const auto name = list.take(list.number(2));
      if (list.short_read()) return std::nullopt;
      if (name_type == 0) return lower_text(name);
    }
  }
  return std::nullopt;
}

// The server name of a ClientHello handshake message (its type and length first) of which only
// the first bytes may have arrived: found as soon as its server name extension is whole; more is
// needed while the message is cut short before it.
SniffResult client_hello_name(std::span<const std::uint8_t> message, std::string protocol) {
  if (message.empty()) return {SniffStatus::kNeedMore, {}, {}};
  if (message[0] != 0x01) return {};  // not a ClientHello
  Reader hs(message);
  hs.number(1);
  const std::size_t length = hs.number(3);
  if (hs.short_read()) return {SniffStatus::kNeedMore, {}, {}};
  const bool whole = hs.left() >= length;
  // Once the whole message is here, a read that runs short means malformed input that more bytes
  // cannot mend, so the answer changes from "need more" to "not this".
  const SniffResult more{whole ? SniffStatus::kNotThis : SniffStatus::kNeedMore, {}, {}};
  Reader hello(message.subspan(4, std::min(length, hs.left())));
  hello.take(2 + 32);           // version and random
  hello.take(hello.number(1));  // session id
  hello.take(hello.number(2));  // cipher suites
  hello.take(hello.number(1));  // compression methods
  if (hello.short_read()) return more;
  SniffResult found{SniffStatus::kFound, std::move(protocol), {}};
  // A hello may end without extensions. Only a whole message shows that, since one cut at this
  // very point looks the same.
  if (hello.left() == 0 && whole) return found;
  const std::size_t ext_length = hello.number(2);
  if (hello.short_read()) return more;
  // Clipped to what has arrived, so complete extensions can be searched early: with 300 bytes
  // announced and 120 here, the loop walks those 120 and stops at the first extension that is cut.
  Reader ext(hello.take(std::min(ext_length, hello.left())));
  while (ext.left() > 0) {
    const auto type = ext.number(2);
    const std::size_t size = ext.number(2);
    if (ext.short_read() || ext.left() < size) return more;
    Reader body(ext.take(size));
    if (type != 0) continue;
    Reader list(body.take(body.number(2)));
    while (list.left() >= 3) {
      const auto name_type = list.number(1);
      const auto name = list.take(list.number(2));
      if (list.short_read()) return {};
      if (name_type == 0) {
        found.domain = lower_text(name);
        return found;
      }
    }
    return found;  // a server name extension without a host name
  }
  return whole ? found : more;
}

}  // namespace

SniffResult sniff_quic(std::span<const std::uint8_t> datagram) {
  const std::span<const std::uint8_t> one[] = {datagram};
  return sniff_quic(one);
}

SniffResult sniff_quic(std::span<const std::span<const std::uint8_t>> datagrams) {
  const auto crypto = quic_initial_crypto(datagrams);
  if (!crypto) return {};
  return client_hello_name(*crypto, "quic");
}

SniffResult sniff_tls(std::span<const std::uint8_t> data) {
  if (data.empty()) return {SniffStatus::kNeedMore, {}, {}};
  if (data[0] != 0x16) return {};
  Reader record(data);
  record.number(1);
  // The check on left makes sure data[1] exists. A wrong version byte is refused at once instead
  // of waiting for a record that is not TLS.
  if (record.left() >= 1 && data[1] != 0x03) return {};
  record.number(2);
  const auto length = record.number(2);
  if (record.short_read() || record.left() < length) return {SniffStatus::kNeedMore, {}, {}};
  Reader hs(record.take(length));
  if (hs.number(1) != 0x01) return {};  // not a ClientHello
  Reader hello(hs.take(hs.number(3)));
  if (hs.short_read()) return {SniffStatus::kNeedMore, {}, {}};  // spans several records
  hello.take(2 + 32);                                            // version and random
  hello.take(hello.number(1));                                   // session id
  hello.take(hello.number(2));                                   // cipher suites
  hello.take(hello.number(1));                                   // compression methods
  // The message is complete here, so a short read means bad lengths, not missing data.
  if (hello.short_read()) return {};
  SniffResult out{SniffStatus::kFound, "tls", {}};
  if (hello.left() == 0) return out;
  Reader ext(hello.take(hello.number(2)));
  if (hello.short_read()) return {};
  if (auto name = server_name(ext)) out.domain = std::move(*name);
  return out;
}

SniffResult sniff_http(std::span<const std::uint8_t> data) {
  static constexpr std::array<std::string_view, 9> kMethods{
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "CONNECT ", "PATCH ", "TRACE "};
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool method = false;
  for (auto m : kMethods) {
    // Text shorter than a method is compared with the start of that method, so "GE", or no bytes
    // at all, goes on to ask for more instead of being refused.
    if (text.size() < m.size() ? m.substr(0, text.size()) == text : text.substr(0, m.size()) == m) {
      method = true;
      break;
    }
  }
  if (!method) return {};
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return {SniffStatus::kNeedMore, {}, {}};
  std::size_t line = text.find("\r\n") + 2;
  // end + 2 lies just behind the line break of the last header. For "GET / HTTP/1.0" without
  // headers, end is 14 and line is 16, so the loop does not run. Inside the loop next is found at
  // the latest at end.
  while (line < end + 2) {
    const auto next = text.find("\r\n", line);
    const auto header = text.substr(line, next - line);
    line = next + 2;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name =
        lower_text({reinterpret_cast<const std::uint8_t*>(header.data()), colon});
    if (name != "host") continue;
    auto value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // An address literal in brackets names no host.
    value = (!value.empty() && value.front() == '[') ? std::string_view()
                                                     : value.substr(0, value.find(':'));
    return {SniffStatus::kFound, "http",
            lower_text({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()})};
  }
  return {SniffStatus::kFound, "http", {}};
}

SniffResult sniff_with(const std::vector<std::string>& sniffers,
                       std::span<const std::uint8_t> data) {
  SniffResult best;
  for (const auto& name : sniffers) {
    SniffResult r;
    if (name == "tls") {
      r = sniff_tls(data);
    } else if (name == "http") {
      r = sniff_http(data);
    } else if (name == "quic") {
      r = sniff_quic(data);
    } else {
      continue;
    }
    if (r.status == SniffStatus::kFound) return r;
    // Only remembered, because a later sniffer may still find its protocol in the same bytes.
    if (r.status == SniffStatus::kNeedMore) best.status = SniffStatus::kNeedMore;
  }
  return best;
}

}  // namespace ovrim::engine
