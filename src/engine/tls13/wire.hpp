#pragma once
// Big-endian writing with length-prefixed blocks, and a bounded reader that never reads past its
// input: the two halves of every TLS structure this client builds or parses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ovrim::engine::tls13 {

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u24(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.resize(out_.size() + n, 0); }
  // Opens a block whose length of `width` bytes is filled in by `close`.
  std::size_t open(int width) {
    const std::size_t at = out_.size();
    for (int i = 0; i < width; ++i) out_.push_back(0);
    return at;
  }
  void close(std::size_t at, int width) {
    const std::size_t len = out_.size() - at - static_cast<std::size_t>(width);
    for (int i = 0; i < width; ++i) {
      out_[at + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
    }
  }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }
  std::uint32_t uint(int width) {
    if (!need(static_cast<std::size_t>(width))) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!need(n)) return {};
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A block behind a length of `width` bytes.
  Reader block(int width) { return Reader(take(uint(width)), ok_); }
  std::span<const std::uint8_t> vec(int width) { return take(uint(width)); }

 private:
  Reader(std::span<const std::uint8_t> in, bool ok) : in_(in), ok_(ok) {}
  bool need(std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace ovrim::engine::tls13
