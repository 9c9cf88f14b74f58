// The moves and the drop of the seam's records, the same on both systems.

#include "platform/process/child_process.hpp"

namespace ovrim::platform {

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    // Closes the end held so far; overwriting native_ first would lose that handle.
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

// The source is left with -1, no group and no kill on close, so the job has one owner after the
// move.
KillOnCloseJob::KillOnCloseJob(KillOnCloseJob&& other) noexcept
    : native_(std::exchange(other.native_, -1)),
      group_(std::exchange(other.group_, 0)),
      kill_on_close_(std::exchange(other.kill_on_close_, false)) {}

KillOnCloseJob& KillOnCloseJob::operator=(KillOnCloseJob&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
    group_ = std::exchange(other.group_, 0);
    kill_on_close_ = std::exchange(other.kill_on_close_, false);
  }
  return *this;
}

// kill_on_drop is copied and keeps its value in the source, but the source gives up its handles
// and pid, so it no longer refers to the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : kill_on_drop(other.kill_on_drop),
      native_(std::exchange(other.native_, -1)),
      thread_(std::exchange(other.thread_, -1)),
      pid_(std::exchange(other.pid_, 0)),
      ended_code_(std::exchange(other.ended_code_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Runs before any member is replaced, so the old child is released under its own kill_on_drop
    // setting and not the incoming one.
    release();
    kill_on_drop = other.kill_on_drop;
    native_ = std::exchange(other.native_, -1);
    thread_ = std::exchange(other.thread_, -1);
    pid_ = std::exchange(other.pid_, 0);
    ended_code_ = std::exchange(other.ended_code_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

}  // namespace ovrim::platform
