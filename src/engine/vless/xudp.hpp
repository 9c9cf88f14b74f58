#pragma once
// XUDP: UDP packets to any number of destinations over one VLESS stream opened with the mux
// command. Every packet is a Mux.Cool frame of the single session 0: the first one "new" with the
// destination and an 8-byte global id, later ones "keep" with their destination; the server's
// frames carry the address each packet came from. Frame: metadata length (2), metadata (session
// id 2, status 1, option 1, then network 1, port 2, address type 1, address [, global id 8]), and
// when the option has the data bit, data length (2) and data.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/net/connection.hpp"
#include "engine/vless/stream.hpp"

namespace ovrim::engine::vless {

enum class MuxStatus : std::uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
inline constexpr std::uint8_t kMuxOptionData = 0x01;
inline constexpr std::uint8_t kMuxNetworkUdp = 0x02;

// One client frame carrying `data` to `to`; the first frame of a stream is "new" with the id.
Status append_xudp_frame(std::vector<std::uint8_t>& out, bool first,
                         const std::array<std::uint8_t, 8>& global_id, const SocketAddress& to,
                         std::span<const std::uint8_t> data);

struct XudpPacket {
  MuxStatus status = MuxStatus::kKeep;
  std::optional<SocketAddress> from;
  std::vector<std::uint8_t> data;
};

// Takes one whole frame off the front of `in`: nothing while it is incomplete, a failure when it
// is malformed.
Outcome<std::optional<XudpPacket>> take_xudp_frame(std::vector<std::uint8_t>& in);

class XudpPacketConnection final : public PacketConnection {
 public:
  explicit XudpPacketConnection(std::unique_ptr<VlessStream> stream);

  asio::awaitable<ReceiveResult> receive_from(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer buffer, SocketAddress to) override;
  void close() override { stream_->close(); }

 private:
  std::unique_ptr<VlessStream> stream_;
  std::array<std::uint8_t, 8> global_id_{};
  bool sent_ = false;
  std::vector<std::uint8_t> pending_;
  SocketAddress last_to_{};
};

}  // namespace ovrim::engine::vless
