#pragma once
// What a core session holds of the routing-core process: the process with its standard input,
// the job it runs in, and its output streams until they pass to their readers.

#include <memory>

#include "connection/core/pipe_stream.hpp"
#include "platform/process/child_process.hpp"

namespace ovrim::connection {

struct CoreChild {
  // Dropping the child closes the job first (which ends the process), then the process record.
  ~CoreChild() { job.close(); }
  platform::ChildProcess process;
  platform::KillOnCloseJob job;
  std::shared_ptr<PipeStream> output;
};

}  // namespace ovrim::connection
