#pragma once
// The "xtls-rprx-vision" flow over a VLESS stream inside TLS. The first writes go out in padded
// frames so that the lengths of a TLS handshake carried inside do not show through the outer TLS;
// the first frame of each direction starts with the user's UUID. A frame is: command (continue,
// end, direct), content length and padding length (two bytes each), content, padding. After "end"
// the data follows unframed; after "direct" the sender leaves the outer TLS and the data follows
// on the bare connection below it. This client pads its first writes and then ends padding; it
// never leaves TLS itself, but follows a server that does.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/uuid.hpp"
#include "engine/net/connection.hpp"
#include "engine/tls13/tls_connection.hpp"

namespace ovrim::engine::vless {

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

enum class VisionCommand : std::uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

// How many writes go out padded before padding ends.
inline constexpr int kVisionPaddedWrites = 8;
// The largest content one frame carries.
inline constexpr std::size_t kVisionMaxContent = 8192 - 21;

// One frame; `uuid` non-null puts the UUID first. `padding` gives the padding length for a
// content length (random in use; fixed in tests).
void append_vision_frame(std::vector<std::uint8_t>& out, const common::Uuid* uuid,
                         VisionCommand command, std::span<const std::uint8_t> content,
                         std::size_t padding);

// The padding length for a frame: long for small frames early on, short otherwise.
std::size_t vision_padding(std::size_t content, bool long_padding);

// Takes frames apart as they arrive in pieces.
class VisionReader {
 public:
  explicit VisionReader(const common::Uuid& user) : user_(user) {}
  // Consumes `in`, appends content to `out`. Returns false when the server's first frame does not
  // start with the UUID.
  bool consume(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  // Padding ended: everything from here on is plain data.
  bool ended() const { return stage_ == Stage::kPlain; }
  // The server announced that it leaves TLS after this frame, and the frame is complete.
  bool direct() const { return direct_ && stage_ == Stage::kPlain; }

 private:
  enum class Stage { kUuid, kHeader, kContent, kPadding, kPlain };
  common::Uuid user_;
  Stage stage_ = Stage::kUuid;
  std::array<std::uint8_t, 16> head_{};
  std::size_t have_ = 0;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
  VisionCommand command_ = VisionCommand::kContinue;
  bool direct_ = false;
};

class VisionConnection final : public Connection {
 public:
  // `stream` reads and writes the VLESS stream; `tls` is the TLS connection under it.
  VisionConnection(ConnectionPtr stream, tls13::TlsConnection* tls, const common::Uuid& user);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override;
  void close() override { stream_->close(); }
  Connection* upstream() override { return stream_.get(); }

 private:
  ConnectionPtr stream_;
  tls13::TlsConnection* tls_;
  common::Uuid user_;
  VisionReader reader_;
  std::vector<std::uint8_t> ready_;  // content taken apart, not yet read
  std::size_t ready_pos_ = 0;
  int writes_ = 0;
  bool switched_ = false;
};

}  // namespace ovrim::engine::vless
