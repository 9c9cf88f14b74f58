/*
 * Keeps one trace and one back-end context per thread; a guard swaps its value in and restores the
 * saved one on destruction, so guards must end in reverse order, on the thread that opened them.
 */
#include "connection/journal/trace_scope.hpp"

#include <utility>

namespace ovrim::connection::journal {

namespace {

thread_local std::optional<common::Uuid> t_trace;
thread_local std::optional<BackendContext> t_backend;

}  // namespace

TraceScope::TraceScope(std::optional<common::Uuid> trace) : saved_(std::exchange(t_trace, trace)) {}

TraceScope::~TraceScope() { t_trace = saved_; }

BackendScope::BackendScope(BackendContext backend)
    : saved_(std::exchange(t_backend, std::move(backend))) {}

BackendScope::~BackendScope() { t_backend = std::move(saved_); }

std::optional<common::Uuid> current_trace() { return t_trace; }

std::optional<BackendContext> current_backend() { return t_backend; }

}  // namespace ovrim::connection::journal
