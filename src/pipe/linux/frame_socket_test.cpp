// The frame codec over a real Unix socket pair: the reader takes one byte per read, the writer's
// socket is non-blocking with a small send buffer, so the kernel accepts partial writes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "pipe/frame.hpp"

namespace ovrim::pipe {
namespace {

// One end of the socket pair as a ByteStream that owns its descriptor. Reads block and take at
// most max_read bytes; writes take what the kernel has room for and count the short ones.
class SocketStream : public ByteStream {
 public:
  SocketStream(int fd, std::size_t max_read) : fd_(fd), max_read_(max_read) {}
  ~SocketStream() override { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // -1 marks the end as closed, so the destructor does not close the same number again after a
    // test has closed it early.
    fd_ = -1;
  }

  std::size_t partial_writes = 0;

  // 0 means that the peer has closed its end; nullopt means that recv failed.
  std::optional<std::size_t> read_some(std::span<std::uint8_t> into) override {
    const ssize_t n = ::recv(fd_, into.data(), std::min(into.size(), max_read_), 0);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  std::optional<std::size_t> write_some(std::span<const std::uint8_t> from) override {
    pollfd p{fd_, POLLOUT, 0};
    // Waits up to 5 s for room, so a writer whose reader has stopped fails and does not hang the
    // test.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    // MSG_DONTWAIT lets send return a partial count where it would otherwise block for the rest.
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < from.size()) ++partial_writes;
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::size_t max_read_;
};

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    writer = std::make_unique<SocketStream>(fds[0], SIZE_MAX);
    reader = std::make_unique<SocketStream>(fds[1], 1);
  }
  std::unique_ptr<SocketStream> writer;
  std::unique_ptr<SocketStream> reader;
};

// 31 is odd, so 256 neighbouring bytes all differ (7, 38, 69, ...) and a lost or swapped byte
// shows in the comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

TEST(FrameOverSocketPair, ValidLengthsCrossWithOneByteReadsAndPartialWrites) {
  for (std::size_t size : {std::size_t{1}, MAX_PIPE_FRAME}) {
    SCOPED_TRACE(size);
    Pair pair;
    const auto body = pattern(size);
    FrameFault written = FrameFault::kIoFailed;
    // The write needs a thread of its own: a body of MAX_PIPE_FRAME bytes does not fit the small
    // send buffer, so write_frame can finish only while read_frame drains the other end.
    std::thread writer([&] { written = write_frame(*pair.writer, body); });
    common::SecretBytes got;
    const FrameFault read = read_frame(*pair.reader, got);
    // The join comes before the checks: it makes `written` ready to read here, and an ASSERT that
    // left the function with the thread still joinable would terminate the program.
    writer.join();
    EXPECT_EQ(written, FrameFault::kNone);
    ASSERT_EQ(read, FrameFault::kNone);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin(), body.end()));
    if (size == MAX_PIPE_FRAME) {
      EXPECT_GT(pair.writer->partial_writes, 0u);
    }
  }
}

TEST(FrameOverSocketPair, RefusedLengthsAreNotRead) {
  for (std::uint32_t length : {std::uint32_t{0}, std::uint32_t{MAX_PIPE_FRAME + 1}}) {
    SCOPED_TRACE(length);
    Pair pair;
    const auto header = encode_frame_length(length);
    ASSERT_TRUE(pair.writer->write_some(header).has_value());
    ASSERT_TRUE(pair.writer->write_some(pattern(16)).has_value());
    common::SecretBytes got;
    EXPECT_EQ(read_frame(*pair.reader, got),
              length == 0 ? FrameFault::kEmpty : FrameFault::kTooLong);
    // The 16 bytes after the header are still waiting: the reader stopped at the length.
    std::array<std::uint8_t, 16> rest{};
    std::size_t left = 0;
    while (left < rest.size()) {
      const auto n = pair.reader->read_some(std::span(rest).subspan(left));
      ASSERT_TRUE(n.has_value() && *n > 0);
      left += *n;
    }
  }
  std::vector<std::uint8_t> too_long(MAX_PIPE_FRAME + 1);
  // Nobody reads from this pair, so the refusal has to come from the length and not from the
  // transfer.
  Pair pair;
  EXPECT_EQ(write_frame(*pair.writer, too_long), FrameFault::kTooLong);
}

TEST(FrameOverSocketPair, PeerClosingInsideTheFrame) {
  Pair pair;
  // The header promises 100 bytes and 40 arrive before the end of the stream. The reader reports
  // the cut and hands back no partial body.
  const auto header = encode_frame_length(100);
  ASSERT_TRUE(pair.writer->write_some(header).has_value());
  ASSERT_TRUE(pair.writer->write_some(pattern(40)).has_value());
  pair.writer->close();
  common::SecretBytes got;
  EXPECT_EQ(read_frame(*pair.reader, got), FrameFault::kTruncated);
  EXPECT_TRUE(got.empty());

  Pair closed;
  closed.reader->close();
  EXPECT_EQ(write_frame(*closed.writer, pattern(10)), FrameFault::kIoFailed);
}

}  // namespace
}  // namespace ovrim::pipe
