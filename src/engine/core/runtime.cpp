/*
 * Serves the io_context on one thread; the work guard keeps run from returning while nothing is
 * queued.
 */
#include "engine/core/runtime.hpp"

namespace ovrim::engine {

Runtime::Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Runtime::~Runtime() {
  work_.reset();
  // Handlers still queued are dropped, so join waits only for the one running.
  io_.stop();
  thread_.join();
}

bool Runtime::in_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace ovrim::engine
