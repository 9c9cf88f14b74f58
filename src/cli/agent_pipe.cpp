/*
 * Talks to the running app over a named pipe whose name ends in the user's SID. connect_agent_pipe
 * opens the pipe and hands it out only if the same user owns it; agent_request then sends one
 * request and waits for one reply, under a deadline in all but extreme cases. Each message is a
 * frame of a four-byte big-endian length and that many bytes of body. Failures are returned as
 * values, and agent_request folds those of the exchange into a few codes for its caller.
 */
#include "cli/agent_pipe.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

#include "pipe/connection.hpp"
#include "pipe/deadline.hpp"
#include "platform/process_user.hpp"

namespace ovrim::cli {

namespace {

// Makes an awaited operation return its error code and byte count as a tuple instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

ConnectError untrusted() {
  return ConnectError{ConnectFault::kPermissionDenied, std::string(kUntrustedEndpoint)};
}

// Denied access is tested before the fault, so it is reported as such whatever fault was recorded.
// The system's number is kept in the text.
ConnectError open_error(const platform::PipeOpenFailure& failure) {
  const std::string detail =
      "open the agent pipe: system error " + std::to_string(failure.os_error);
  if (platform::is_access_denied(failure)) return {ConnectFault::kPermissionDenied, detail};
  if (failure.fault == platform::PipeOpenFault::kNotFound) return {ConnectFault::kNotFound, detail};
  return {ConnectFault::kOther, detail};
}

// Each byte is widened before the shift; as a promoted int, a first byte of 0x80 or more would not
// fit after moving 24 bits. The bytes 0, 0, 1, 2 give 258.
std::uint32_t read_big_endian(const std::array<unsigned char, 4>& h) {
  return static_cast<std::uint32_t>(h[0]) << 24 | static_cast<std::uint32_t>(h[1]) << 16 |
         static_cast<std::uint32_t>(h[2]) << 8 | static_cast<std::uint32_t>(h[3]);
}

}  // namespace

std::string agent_pipe_name(std::string_view sid_text) {
  return std::string(kAgentPipePrefix).append(sid_text);
}

// An owner that could not be read never matches.
bool owner_is_user(const std::optional<std::u16string>& owner, const std::u16string& user) {
  return owner.has_value() && owner->size() == user.size() && *owner == user;
}

asio::awaitable<std::variant<platform::PipeStream, ConnectError>> connect_agent_pipe(
    pipe::ClientTiming& timing) {
  auto user = platform::process_user_sid();
  if (!user) co_return untrusted();
  // A SID's text is plain ASCII, so narrowing it unit by unit loses nothing.
  const std::string name = agent_pipe_name(std::string(user->begin(), user->end()));
  const auto executor = co_await asio::this_coro::executor;
  // Fixed once before the loop, so all retries share one budget.
  const auto busy_deadline = timing.now() + pipe::kBusyBudget;
  for (;;) {
    auto opened = platform::open_pipe_once(executor, name);
    if (auto* stream = std::get_if<platform::PipeStream>(&opened)) {
      // The name alone does not tell who created the pipe, so the owner is compared before the
      // stream is handed out and any request is written.
      if (!owner_is_user(platform::read_pipe_owner_sid(*stream), *user)) {
        asio::error_code ignored;
        stream->close(ignored);
        co_return untrusted();
      }
      co_return std::move(*stream);
    }
    const auto failure = std::get<platform::PipeOpenFailure>(opened);
    // Only a busy pipe is tried again; other failures end at once. The deadline is looked at after
    // an attempt, so one last try may follow a pause that ran past it.
    if (failure.fault != platform::PipeOpenFault::kBusy || timing.now() >= busy_deadline) {
      co_return open_error(failure);
    }
    co_await timing.pause(pipe::kBusyRetryDelay);
  }
}

// Each cast keeps the low eight bits: 258 becomes 0, 0, 1, 2. The explicit size is needed because
// the header usually contains zero bytes.
std::string agent_frame_header(std::uint32_t length) {
  const char h[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
  return std::string(h, 4);
}

asio::awaitable<common::Status> write_agent_frame(platform::PipeStream& pipe,
                                                  std::string_view body) {
  // Checked before anything is written, so a refused body leaves the pipe's stream of frames
  // intact.
  if (body.empty() || body.size() > kMaxAgentFrame) {
    co_return common::make_error(kInvalidMessage, "frame length out of range");
  }
  // Header and body go out in one write from a named local, which stays alive in the coroutine
  // while the write is suspended.
  const std::string frame =
      agent_frame_header(static_cast<std::uint32_t>(body.size())).append(body);
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(frame), kAsTuple);
  if (ec || n != frame.size()) co_return common::make_error("io_failed", "write the frame");
  co_return common::Status{};
}

asio::awaitable<common::Result<std::string>> read_agent_frame(platform::PipeStream& pipe) {
  std::array<unsigned char, 4> header{};
  {
    auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(header), kAsTuple);
    if (ec || n != header.size()) co_return common::make_error("early_eof", "frame header");
  }
  const std::uint32_t length = read_big_endian(header);
  // Checked before the body is allocated, so a wrong header cannot ask for an arbitrary amount of
  // memory. The body's bytes are then still unread, so the pipe can't be used for another frame.
  if (length == 0 || length > kMaxAgentFrame) {
    co_return common::make_error(kInvalidMessage, "frame length out of range");
  }
  std::string body(length, '\0');
  auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(body), kAsTuple);
  if (ec || n != body.size()) co_return common::make_error("early_eof", "early eof");
  co_return body;
}

// Passes on the first error unchanged and sets no time limit of its own; agent_request adds one.
asio::awaitable<common::Result<AgentReply>> agent_exchange(platform::PipeStream& pipe,
                                                           const AgentRequest& request) {
  const std::string body = serialize_request(request);
  if (auto written = co_await write_agent_frame(pipe, body); !written) {
    co_return std::move(written).error();
  }
  auto reply = co_await read_agent_frame(pipe);
  if (!reply) co_return std::move(reply).error();
  co_return parse_agent_reply(*reply);
}

asio::awaitable<common::Result<AgentReply>> agent_request(platform::PipeStream& pipe,
                                                          const AgentRequest& request,
                                                          pipe::ClientTiming& timing) {
  // Waits are bounded by the grammar; a value so large that the deadline would overflow the
  // clock leaves the exchange without one.
  constexpr std::uint64_t kLongestDeadline = 1000ull * 365 * 24 * 3600;
  // Empty means the deadline passed first; a value holds the finished exchange, which may itself
  // be an error.
  std::optional<common::Result<AgentReply>> result;
  if (request.wait_seconds > kLongestDeadline) {
    result = co_await agent_exchange(pipe, request);
  } else {
    // The slack comes on top of the wait asked of the app, so a reply sent right at the end of
    // that wait still has time to arrive.
    const auto deadline =
        timing.now() + std::chrono::seconds(request.wait_seconds) + kTransportSlack;
    result = co_await pipe::run_until(timing, deadline, agent_exchange(pipe, request));
    if (!result) co_return common::make_error(kTransportTimeout, "no reply before the deadline");
  }
  // Any error of the exchange, even a refused frame length or an unreadable reply, gets this one
  // code; only its detail text survives.
  if (!*result) co_return common::make_error(kTransportUncertain, result->error().detail);
  // Looked at only once a reply has been parsed, so a version mismatch is never confused with a
  // transport failure.
  if ((*result)->schema_version != kProtocolVersion) {
    co_return common::make_error(kIncompatibleProtocol, "schemaVersion");
  }
  co_return std::move(**result);
}

}  // namespace ovrim::cli
