#pragma once
// Opening the service pipe and checking who serves it: the client's side of "one request, one
// connection". A busy pipe is tried again every 25 ms for up to 2 s; the pipe must be owned by
// LocalSystem.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "pipe/client_timing.hpp"
#include "pipe/request_codes.hpp"
#include "platform/pipe_client.hpp"

namespace ovrim::pipe {

inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\OvrimVPN.v1";
inline constexpr std::string_view kServiceOwnerSid = "S-1-5-18";

inline constexpr std::chrono::milliseconds kBusyBudget{2000};
inline constexpr std::chrono::milliseconds kBusyRetryDelay{25};
// Bounds of one WaitNamedPipeW wait of the blocking open.
inline constexpr std::chrono::milliseconds kMaxPipeWait{250};
inline constexpr std::chrono::milliseconds kMinPipeWait{1};

// Code words of the client.
inline constexpr std::string_view kServiceUnavailable = "serviceUnavailable";
inline constexpr std::string_view kPermissionDenied = "permissionDenied";
inline constexpr std::string_view kInvalidConfiguration = "invalidConfiguration";

// Opens the pipe, registered with the runtime. While it is busy the open is tried again every
// 25 ms until 2 s after the first attempt; the open's failure is "serviceUnavailable" (its detail
// names the system error).
asio::awaitable<common::Result<platform::PipeStream>> connect_pipe(std::string_view pipe_name,
                                                                   ClientTiming& timing);

// The owner rule applied to the owner's SID text as read: unreadable -> "permissionDenied"; 192
// or more UTF-16 units or not valid UTF-16 -> "invalidConfiguration"; anything but "S-1-5-18" ->
// "permissionDenied".
common::Status check_service_owner(const std::optional<std::u16string>& owner_sid);

common::Status verify_service_owner(platform::PipeStream& pipe);

// The server's process id, known only when the system reports a non-zero one.
std::optional<std::uint32_t> server_process_id(platform::PipeStream& pipe);

// How long one WaitNamedPipeW call of the blocking open may wait: what is left of the busy budget,
// at least 1 and at most 250 ms.
std::chrono::milliseconds pipe_wait_slice(std::chrono::nanoseconds remaining);

// The blocking open, for a thread that may block (never one that drives the runtime): while the
// pipe is busy and the 2 s budget lasts, waits for a free instance (WaitNamedPipeW, or a 25 ms
// sleep when that wait fails) and tries again.
std::variant<platform::PipeHandle, platform::PipeOpenFailure> wait_for_pipe(
    std::string_view pipe_name, const common::Clock& clock = common::SystemClock::instance(),
    const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace ovrim::pipe
