/*
 * Frames and unframes the Vision flow between the caller and a VLESS stream. On the way out,
 * write_all turns data into padded frames until its frame count passes the limit, then passes data
 * through unchanged. On the way in, read_some feeds each chunk to a VisionReader, which collects
 * content in ready_ for the caller to drain. When the reader reports a complete "direct" frame,
 * the TLS connection below is told to deliver raw bytes before the next read.
 */
#include "engine/vless/vision.hpp"

#include <algorithm>
#include <cstring>

#include "common/random.hpp"

namespace ovrim::engine::vless {

// Both lengths must fit in 16 bits, as higher bits are dropped. The padding is filled with random
// bytes.
void append_vision_frame(std::vector<std::uint8_t>& out, const common::Uuid* uuid,
                         VisionCommand command, std::span<const std::uint8_t> content,
                         std::size_t padding) {
  if (uuid != nullptr) out.insert(out.end(), uuid->bytes.begin(), uuid->bytes.end());
  out.push_back(static_cast<std::uint8_t>(command));
  out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  const std::size_t at = out.size();
  out.resize(at + padding);
  if (padding > 0) common::fill_random({out.data() + at, padding});
}

std::size_t vision_padding(std::size_t content, bool long_padding) {
  std::uint8_t r[2];
  common::fill_random(r);
  const std::size_t random = (std::size_t{r[0]} << 8 | r[1]);
  // Long padding brings content plus padding to between 900 and 1399 bytes: 100 bytes of content
  // get 800 to 1299 bytes of padding. Otherwise the padding is 0 to 255 bytes.
  if (long_padding && content < 900) return random % 500 + 900 - content;
  return random % 256;
}

// A state machine whose stage and counters survive between calls, so a frame may be cut at any
// byte. A false result leaves the reader unusable for the stream, and the caller closes the
// connection.
bool VisionReader::consume(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < in.size() && !direct_) {
    switch (stage_) {
      case Stage::kUuid:
        // head_ collects first the 16 UUID bytes and then each 5-byte frame header; have_ counts
        // the bytes so far and must return to 0 between the two.
        head_[have_++] = in[i++];
        if (have_ == 16) {
          if (!std::equal(head_.begin(), head_.end(), user_.bytes.begin())) return false;
          have_ = 0;
          stage_ = Stage::kHeader;
        }
        break;
      case Stage::kHeader:
        head_[have_++] = in[i++];
        if (have_ == 5) {
          have_ = 0;
          // Unknown commands are refused before the cast, so command_ holds only the three enum
          // values.
          if (head_[0] > 2) return false;
          command_ = static_cast<VisionCommand>(head_[0]);
          content_left_ = (std::size_t{head_[1]} << 8) | head_[2];
          padding_left_ = (std::size_t{head_[3]} << 8) | head_[4];
          stage_ = Stage::kContent;
        }
        break;
      case Stage::kContent: {
        const std::size_t n = std::min(content_left_, in.size() - i);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        content_left_ -= n;
        break;
      }
      case Stage::kPadding: {
        const std::size_t n = std::min(padding_left_, in.size() - i);
        i += n;
        padding_left_ -= n;
        break;
      }
      case Stage::kPlain:
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
        i = in.size();
        break;
    }
    // A frame may end without further input (empty content or padding).
    if (stage_ == Stage::kContent && content_left_ == 0) stage_ = Stage::kPadding;
    // Done in the same pass as the last byte, so a frame that ends exactly with the input is known
    // to be complete at once. Otherwise direct() would turn true only after more bytes, too late
    // to switch the TLS connection.
    if (stage_ == Stage::kPadding && padding_left_ == 0) {
      if (command_ == VisionCommand::kContinue) {
        stage_ = Stage::kHeader;
      } else {
        stage_ = Stage::kPlain;
        direct_ = command_ == VisionCommand::kDirect;
      }
    }
  }
  // After "direct" the sender's bytes come from below TLS; nothing more may arrive inside it.
  return i == in.size();
}

VisionConnection::VisionConnection(ConnectionPtr stream, tls13::TlsConnection* tls,
                                   const common::Uuid& user)
    : stream_(std::move(stream)), tls_(tls), user_(user), reader_(user) {
  // The switch to raw reads happens only after a "direct" frame has been parsed, so the TLS client
  // must not run ahead into the bytes behind it.
  tls_->client().set_record_at_a_time(true);
}

asio::awaitable<IoResult> VisionConnection::read_some(asio::mutable_buffer buffer) {
  // A chunk may hold only headers or padding, so reading goes on until there is content to return.
  while (ready_pos_ >= ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
    std::uint8_t chunk[16 * 1024];
    const IoResult r = co_await stream_->read_some(asio::buffer(chunk));
    if (r.ec) co_return r;
    if (switched_ || reader_.ended()) {
      ready_.assign(chunk, chunk + r.bytes);
      continue;
    }
    if (!reader_.consume({chunk, r.bytes}, ready_)) {
      stream_->close();
      co_return IoResult{std::make_error_code(std::errc::protocol_error), 0};
    }
    if (reader_.direct()) {
      // Must come before the next read of stream_, whose bytes are no longer TLS records.
      tls_->read_raw_from_here();
      switched_ = true;
    }
  }
  const std::size_t n = std::min(buffer.size(), ready_.size() - ready_pos_);
  std::memcpy(buffer.data(), ready_.data() + ready_pos_, n);
  ready_pos_ += n;
  co_return IoResult{{}, n};
}

asio::awaitable<IoResult> VisionConnection::write_all(asio::const_buffer buffer) {
  if (writes_ > kVisionPaddedWrites) co_return co_await stream_->write_all(buffer);
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buffer.data()),
                                     buffer.size());
  std::vector<std::uint8_t> frames;
  do {
    // The limit leaves room for the 16-byte UUID and the 5-byte header: 8171 + 21 = 8192. A first
    // write of 20000 bytes becomes frames of 8171, 8171 and 3658 bytes.
    const auto part = data.first(std::min(data.size(), kVisionMaxContent));
    data = data.subspan(part.size());
    // writes_ counts frames, not calls. Frames 1 to 8 say "continue" and frame 9 says "end"; what
    // is left of the data then follows unframed in the same buffer.
    const bool last = ++writes_ > kVisionPaddedWrites;
    append_vision_frame(frames, writes_ == 1 ? &user_ : nullptr,
                        last ? VisionCommand::kEnd : VisionCommand::kContinue, part,
                        vision_padding(part.size(), writes_ <= 2));
    if (last) {
      frames.insert(frames.end(), data.begin(), data.end());
      data = {};
    }
  } while (!data.empty());
  const IoResult r = co_await stream_->write_all(asio::buffer(frames));
  co_return IoResult{r.ec, r.ec ? 0 : buffer.size()};
}

}  // namespace ovrim::engine::vless
