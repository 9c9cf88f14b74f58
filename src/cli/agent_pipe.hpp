#pragma once
// The client half of the app's per-user agent pipe: one connection carries one request frame and
// one reply frame. Frames are a 4-byte big-endian length of 1..131072 followed by UTF-8 JSON. The
// pipe must be owned by the very user who runs the client; anything else is refused before a byte
// is written.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/agent_command.hpp"
#include "cli/agent_reply.hpp"
#include "common/result.hpp"
#include "pipe/client_timing.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::cli {

inline constexpr std::string_view kAgentPipePrefix = "\\\\.\\pipe\\OvrimVPN.agent.v1.";
inline constexpr std::size_t kMaxAgentFrame = 131072;
// Time the app gets beyond the request's own wait before the client stops listening.
inline constexpr std::chrono::seconds kTransportSlack{8};

inline constexpr std::string_view kUntrustedEndpoint = "untrusted_local_endpoint";
inline constexpr std::string_view kInvalidMessage = "invalid_message";
inline constexpr std::string_view kTransportTimeout = "transport_timeout";
inline constexpr std::string_view kTransportUncertain = "transport_uncertain";
inline constexpr std::string_view kIncompatibleProtocol = "incompatible_protocol";

enum class ConnectFault {
  kPermissionDenied,  // refused by the pipe's access list, or the owner check failed
  kNotFound,          // no instance: the app is not running
  kOther,             // busy for the whole budget, or any other failure
};

struct ConnectError {
  ConnectFault fault;
  std::string message;  // for this process only
};

// "\\.\pipe\OvrimVPN.agent.v1." followed by the SID text.
std::string agent_pipe_name(std::string_view sid_text);

// The owner rule: the pipe's owner SID text equals the user's, unit for unit.
bool owner_is_user(const std::optional<std::u16string>& owner, const std::u16string& user);

// Opens the current user's agent pipe (trying a busy pipe again every 25 ms for up to 2 s) and
// checks its owner; a foreign or unreadable owner closes the pipe and gives kPermissionDenied.
asio::awaitable<std::variant<platform::PipeStream, ConnectError>> connect_agent_pipe(
    pipe::ClientTiming& timing);

// The 4-byte big-endian header of a body of `length` bytes.
std::string agent_frame_header(std::uint32_t length);

// Writes one frame: the header and the body in one write. "invalid_message" (nothing written) for
// a body outside 1..131072 bytes, "io_failed" for a failed write.
asio::awaitable<common::Status> write_agent_frame(platform::PipeStream& pipe,
                                                  std::string_view body);

// Reads one frame: exactly 4 length bytes, then a buffer of exactly that many bytes read in full.
// "invalid_message" for a length of 0 or above 131072, "early_eof" when the stream ends (or the
// read fails) before the header or the body is complete.
asio::awaitable<common::Result<std::string>> read_agent_frame(platform::PipeStream& pipe);

// Writes the request frame and reads one reply frame. Failures: "invalid_message" (request or
// reply length outside 1..131072, nothing written for the request), "early_eof", "io_failed", or
// the reader's "invalid_message" for a reply that is not a valid reply.
asio::awaitable<common::Result<AgentReply>> agent_exchange(platform::PipeStream& pipe,
                                                           const AgentRequest& request);

// The exchange under the deadline of the request's wait plus 8 s: the app's reply as it came, or
// "transport_timeout", "transport_uncertain" (any failed exchange) or "incompatible_protocol"
// (schemaVersion other than 3).
asio::awaitable<common::Result<AgentReply>> agent_request(platform::PipeStream& pipe,
                                                          const AgentRequest& request,
                                                          pipe::ClientTiming& timing);

}  // namespace ovrim::cli
