#pragma once
// Test support shared by the client tests on the Unix socket: replies, request bodies and running
// a client call on a runtime of its own.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "pipe/connection.hpp"
#include "pipe/deadline.hpp"
#include "pipe/reply.hpp"
#include "pipe/trace_context.hpp"
#include "platform/linux/testing/fake_pipe_server.hpp"

namespace ovrim::pipe::testing {

using namespace platform::testing;

inline const std::string kPipeName(kServicePipeName);
inline const std::string kStatusBody = R"({"operation":"status"})";
inline const std::string kStopBody = R"({"operation":"stop"})";

inline std::string reply_text(const Reply& reply) {
  return std::string(common::as_text(serialize_reply(reply)));
}

inline std::string status_reply(bool supports_trace) {
  Reply r = zero_reply("disconnected");
  r.supports_diagnostic_trace = supports_trace;
  r.supports_session_protection = true;
  r.routing_policy_version = kRoutingPolicyVersion;
  return reply_text(r);
}

inline std::string bare_reply() { return reply_text(zero_reply("")); }

// A connection's request body (what followed the 4 length bytes).
inline std::string body_of(const ConnectionRecord& record) {
  return record.received.size() >= 4 ? record.received.substr(4) : std::string();
}

// Runs `work` to its end on a runtime of its own, inside a host request's trace when given.
template <class T>
T run_client(asio::awaitable<T> work, std::optional<common::Uuid> trace = std::nullopt) {
  asio::io_context context;
  auto wrapped =
      deadline_detail::as_optional(std::move(work));  // results need not be default-constructible
  auto result = trace ? asio::co_spawn(TraceExecutor(context.get_executor(), *trace),
                                       std::move(wrapped), asio::use_future)
                      : asio::co_spawn(context, std::move(wrapped), asio::use_future);
  context.run();
  return *result.get();
}

}  // namespace ovrim::pipe::testing
