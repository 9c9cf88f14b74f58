#pragma once
// A pipe session: everything the service does with one accepted connection. It checks who is
// calling as soon as the connection is there (the token part once the frame's length has come),
// reads one request frame, takes a first look at the request, reads it as a Command, hands it to
// the dispatcher under a deadline, writes one reply frame and closes the connection.
//
// A bad frame, a caller that fails the check, or a missed deadline closes the connection without a
// single byte of reply; a refused request gets the error form of a Reply. The intake must be
// complete 4 s after the session starts; the answer (handler and reply write) must be done 4 s
// after the start, 14 s for "siteCheck". The request bytes are wiped on every way the session
// ends, also when it is dropped half-way (the runtime shutting down).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "platform/pipe_caller.hpp"
#include "platform/pipe_client.hpp"
#include "service/dispatcher.hpp"
#include "service/service_state.hpp"
#include "service/session_permits.hpp"
#include "service/timers.hpp"

namespace ovrim::service {

using CallerQueriesFactory =
    std::function<std::unique_ptr<platform::PipeCallerQueries>(platform::PipeStream&)>;

// What every session of one service run shares.
struct SessionContext {
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<Dispatcher> dispatcher;
  Timers* timers = &runtime_timers();  // outlives the run
  CallerQueriesFactory caller_queries = platform::pipe_caller_queries;
};

// The session itself; it must run on a strand of its own.
asio::awaitable<void> serve_client(platform::PipeStream pipe, SessionContext context,
                                   SessionPermit permit);

// Starts `serve_client` as an independent task on a new strand of `executor`. Nothing waits for
// it and no failure of it escapes.
void start_session(const asio::any_io_executor& executor, platform::PipeStream pipe,
                   SessionContext context, SessionPermit permit);

}  // namespace ovrim::service
