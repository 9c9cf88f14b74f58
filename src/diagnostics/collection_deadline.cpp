/*
 * Holds one optional deadline per thread, so a value set on one worker stays invisible to the
 * others.
 */
#include "diagnostics/collection_deadline.hpp"

namespace ovrim::diagnostics {
namespace {
thread_local std::optional<MonotonicTime> t_deadline;
}  // namespace

std::optional<MonotonicTime> collection_deadline() { return t_deadline; }
void set_collection_deadline(std::optional<MonotonicTime> deadline) { t_deadline = deadline; }

}  // namespace ovrim::diagnostics
