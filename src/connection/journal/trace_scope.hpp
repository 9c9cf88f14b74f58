#pragma once
// The contexts every new journal record picks up: the trace of the request being handled and the
// back-end attempt being run.
//
// Both are kept per thread and set by scoped guards. Code that runs a request or an attempt puts
// the guard around each piece of work it runs, on whichever thread runs it (an executor that
// wraps every handler does this for coroutines, whose pieces may hop threads). Work that is handed
// to another thread or task does not inherit the contexts: it captures `current_trace()` /
// `current_backend()` when it is made and opens its own scope, or sets the record fields itself
// (`tag_event_backend`). Outside any scope there is no trace and no back end.

#include <cstdint>
#include <optional>
#include <string>

#include "common/uuid.hpp"

namespace ovrim::connection::journal {

// The back-end attempt in force: the back end's name and the attempt number.
struct BackendContext {
  std::optional<std::string> name;
  std::uint8_t attempt = 0;
};

// Puts `trace` in scope on this thread until the guard ends (an empty value means "no trace").
class TraceScope {
 public:
  explicit TraceScope(std::optional<common::Uuid> trace);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::optional<common::Uuid> saved_;
};

// Puts a back-end attempt in scope on this thread until the guard ends.
class BackendScope {
 public:
  explicit BackendScope(BackendContext backend);
  ~BackendScope();
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;

 private:
  std::optional<BackendContext> saved_;
};

// The trace in scope on the calling thread.
std::optional<common::Uuid> current_trace();
// The back-end attempt in scope on the calling thread.
std::optional<BackendContext> current_backend();

}  // namespace ovrim::connection::journal
