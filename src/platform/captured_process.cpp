/*
 * Moves a child process and its output pipe between owners so that a single object stays
 * responsible for each handle. A source is left with -1 in its handle fields, and an assignment
 * target gives up what it held before taking over.
 */
#include "platform/captured_process.hpp"

#include <utility>

namespace ovrim::platform {

OutputPipe::OutputPipe(OutputPipe&& other) noexcept : native_(other.native_) { other.native_ = -1; }

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

CapturedProcess::CapturedProcess(CapturedProcess&& other) noexcept
    : process_(other.process_),
      group_(other.group_),
      pid_(other.pid_),
      exit_code_(other.exit_code_),
      terminated_with_(other.terminated_with_) {
  // Just the two handles are cleared; the source still reports its old pid.
  other.process_ = -1;
  other.group_ = -1;
}

CapturedProcess& CapturedProcess::operator=(CapturedProcess&& other) noexcept {
  if (this != &other) {
    release();
    process_ = other.process_;
    group_ = other.group_;
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    terminated_with_ = other.terminated_with_;
    other.process_ = -1;
    other.group_ = -1;
  }
  return *this;
}

CapturedProcess::~CapturedProcess() { release(); }

}  // namespace ovrim::platform
