#pragma once
// `current_trace`: the trace id of the traced request being handled. The handler of a traced
// command runs on an executor that puts the trace in scope around every piece of its work, on
// whichever worker thread that piece runs, and takes it out again before the thread does anything
// else; so the diagnostics records the handler makes carry it, and nothing else sees it.

#include <asio/any_io_executor.hpp>

#include <optional>

#include "common/uuid.hpp"

namespace ovrim::service {

// `inner` with `trace` in scope for everything run through it (nothing in scope when `trace` is
// empty). Work spawned on it, and every completion of that work, runs there too.
asio::any_io_executor with_trace(const asio::any_io_executor& inner,
                                 std::optional<common::Uuid> trace);

// The trace in scope on the calling thread.
std::optional<common::Uuid> current_trace();

}  // namespace ovrim::service
