#pragma once
// A pipe from the routing core read on a thread of its own, so no read ever blocks the runtime:
// the thread hands what it reads to one reader task, which takes lines or pieces of bounded
// length. Whatever the thread has read and the reader has not taken stays buffered, so the stream
// can pass from one reader to the next without losing a byte. Once nobody reads any more the
// thread keeps draining the pipe to its end, so the writer never blocks on a full pipe.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/process/child_process.hpp"

namespace ovrim::connection {

struct PipeRead {
  std::string bytes;               // empty at the end of the stream
  platform::Win32Error error = 0;  // the read failed (then `bytes` is empty)
  bool failed = false;
};

class PipeStream {
 public:
  // Starts the reading thread; `chunk` bounds one read and what the thread holds before it waits.
  PipeStream(platform::PipeEnd pipe, std::size_t chunk);
  ~PipeStream();
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Bytes up to and including the next line feed, at most `max` of them; fewer at the end.
  asio::awaitable<PipeRead> read_line(std::size_t max);
  // Whatever is there, at most `max` bytes.
  asio::awaitable<PipeRead> read_some(std::size_t max);

  struct State;

 private:
  asio::awaitable<PipeRead> read(std::size_t max, bool to_line_feed);
  std::shared_ptr<State> state_;
};

}  // namespace ovrim::connection
