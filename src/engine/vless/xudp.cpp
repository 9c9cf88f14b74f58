/*
 * Carries UDP packets to and from changing addresses over one VLESS stream. send_to wraps each
 * packet in a frame with its destination. receive_from gathers stream bytes in pending_ and lets
 * take_xudp_frame cut complete frames off the front. The two directions share last_to_, which
 * stands in as the source when a received frame names no address.
 */
#include "engine/vless/xudp.hpp"

#include <cstring>

#include <asio/error.hpp>

#include "common/random.hpp"
#include "engine/tls13/wire.hpp"

namespace ovrim::engine::vless {

namespace {

// The largest frame this client accepts: metadata and one datagram.
constexpr std::size_t kMaxFrame = 2 + 512 + 2 + kMaxDatagram;

}  // namespace

// The first frame opens the session and carries the global id; later ones only continue it. The
// metadata is built apart because its length goes in front, and so a failure leaves out untouched.
Status append_xudp_frame(std::vector<std::uint8_t>& out, bool first,
                         const std::array<std::uint8_t, 8>& global_id, const SocketAddress& to,
                         std::span<const std::uint8_t> data) {
  if (data.size() > kMaxDatagram) return Error::message("xudp: the datagram is too long");
  std::vector<std::uint8_t> meta{
      0, 0, static_cast<std::uint8_t>(first ? MuxStatus::kNew : MuxStatus::kKeep), kMuxOptionData,
      kMuxNetworkUdp};
  if (Status st = append_address(meta, Destination::address(to.ip, to.port)); !st) return st;
  if (first) meta.insert(meta.end(), global_id.begin(), global_id.end());
  tls13::Writer w(out);
  w.u16(static_cast<std::uint16_t>(meta.size()));
  w.bytes(meta);
  w.u16(static_cast<std::uint16_t>(data.size()));
  w.bytes(data);
  return {};
}

// Three results: an error for a malformed frame, an empty optional when more bytes are needed, or
// a packet. Only the last removes bytes from in, so an incomplete frame is parsed again from its
// start on the next call.
Outcome<std::optional<XudpPacket>> take_xudp_frame(std::vector<std::uint8_t>& in) {
  if (in.size() < 2) return std::optional<XudpPacket>{};
  const std::size_t meta_len = (std::size_t{in[0]} << 8) | in[1];
  // Session id, status and option take 4 bytes, the least a frame can have.
  if (meta_len < 4) return Error::message("xudp: a frame's metadata is too short");
  if (in.size() < 2 + meta_len) return std::optional<XudpPacket>{};
  tls13::Reader meta(std::span<const std::uint8_t>(in).subspan(2, meta_len));
  XudpPacket packet;
  meta.u16();  // session id
  const std::uint8_t status = meta.u8();
  const std::uint8_t option = meta.u8();
  if (status < 1 || status > 4) return Error::message("xudp: a frame has an unknown status");
  packet.status = static_cast<MuxStatus>(status);
  // The address may be absent. With IPv4 the metadata is 4 + 1 + 2 + 1 + 4 = 12 bytes.
  if (!meta.empty() && (packet.status == MuxStatus::kNew || packet.status == MuxStatus::kKeep)) {
    meta.u8();  // network
    const std::uint16_t port = meta.u16();
    const std::uint8_t type = meta.u8();
    std::optional<IpAddress> ip;
    if (type == 1) {
      const auto b = meta.take(4);
      if (meta.ok()) ip = IpAddress::v4({b[0], b[1], b[2], b[3]});
    } else if (type == 3) {
      const auto b = meta.take(16);
      common::Ipv6Bytes v6{};
      if (meta.ok()) {
        std::copy(b.begin(), b.end(), v6.begin());
        ip = IpAddress::v6(v6);
      }
    } else {
      meta.vec(1);  // a name: no address to report
    }
    // One check covers all the reads above, since the reader remembers running past the metadata.
    if (!meta.ok()) return Error::message("xudp: a frame's address is malformed");
    if (ip) packet.from = SocketAddress{*ip, port};
  }
  // Counted from the declared length, so metadata left over after the address is skipped.
  std::size_t used = 2 + meta_len;
  if (option & kMuxOptionData) {
    if (in.size() < used + 2) return std::optional<XudpPacket>{};
    const std::size_t len = (std::size_t{in[used]} << 8) | in[used + 1];
    if (in.size() < used + 2 + len) return std::optional<XudpPacket>{};
    packet.data.assign(in.begin() + static_cast<std::ptrdiff_t>(used + 2),
                       in.begin() + static_cast<std::ptrdiff_t>(used + 2 + len));
    used += 2 + len;
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
  return std::optional<XudpPacket>(std::move(packet));
}

XudpPacketConnection::XudpPacketConnection(std::unique_ptr<VlessStream> stream)
    : stream_(std::move(stream)) {
  common::fill_random(global_id_);
}

asio::awaitable<ReceiveResult> XudpPacketConnection::receive_from(asio::mutable_buffer buffer) {
  for (;;) {
    auto frame = take_xudp_frame(pending_);
    if (!frame) {
      stream_->close();
      co_return ReceiveResult{std::make_error_code(std::errc::protocol_error), 0, {}};
    }
    if (*frame) {
      XudpPacket& p = **frame;
      if (p.status == MuxStatus::kEnd) co_return ReceiveResult{asio::error::eof, 0, {}};
      // Empty keep-alives are dropped here, while an empty datagram with another status reaches
      // the caller as zero bytes.
      if (p.data.empty() && p.status == MuxStatus::kKeepAlive) continue;
      // Whatever does not fit the caller's buffer is lost, as the frame has already left pending_.
      const std::size_t n = std::min(buffer.size(), p.data.size());
      std::memcpy(buffer.data(), p.data.data(), n);
      co_return ReceiveResult{{}, n, p.from.value_or(last_to_)};
    }
    if (pending_.size() > kMaxFrame) {
      stream_->close();
      co_return ReceiveResult{std::make_error_code(std::errc::protocol_error), 0, {}};
    }
    std::uint8_t chunk[16 * 1024];
    const IoResult r = co_await stream_->read_some(asio::buffer(chunk));
    if (r.ec) co_return ReceiveResult{r.ec, 0, {}};
    pending_.insert(pending_.end(), chunk, chunk + r.bytes);
  }
}

asio::awaitable<IoResult> XudpPacketConnection::send_to(asio::const_buffer buffer,
                                                        SocketAddress to) {
  std::vector<std::uint8_t> frame;
  const Status st =
      append_xudp_frame(frame, !sent_, global_id_, to,
                        {static_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
  // Any framing failure is reported as message_size, also one from the address. sent_ is still
  // unchanged, so the next packet can open the session.
  if (!st) co_return IoResult{std::make_error_code(std::errc::message_size), 0};
  // Set before the write suspends, so a send started meanwhile does not open the session a second
  // time.
  sent_ = true;
  last_to_ = to;
  const IoResult r = co_await stream_->write_all(asio::buffer(frame));
  co_return IoResult{r.ec, r.ec ? 0 : buffer.size()};
}

}  // namespace ovrim::engine::vless
