#pragma once
// What a core session holds of the routing-core process: the process, its standard input, the
// job it runs in, and its standard output until it passes to the evidence reader.

#include <memory>

#include "connection/core/pipe_stream.hpp"
#include "platform/process/child_process.hpp"

namespace ovrim::connection {

struct CoreChild {
  // The job closes first (ending the process), then the process record goes with its handles.
  ~CoreChild() { job.close(); }
  platform::ChildProcess process;
  platform::KillOnCloseJob job;
  // Shared with a frame write still under way; the pipe closes when both have let go of it.
  std::shared_ptr<platform::PipeEnd> input;
  std::shared_ptr<PipeStream> output;
  std::shared_ptr<PipeStream> error_output;
};

}  // namespace ovrim::connection
