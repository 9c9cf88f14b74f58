/*
 * Holds the process-wide cache in a function-local static, built on first use.
 */
#include "pipe/trace_support.hpp"

namespace ovrim::pipe {

TraceSupportCache& process_trace_support() {
  static TraceSupportCache cache;
  return cache;
}

void forget_trace_support() { process_trace_support().forget(); }

}  // namespace ovrim::pipe
