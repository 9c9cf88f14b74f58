/*
 * Opens the service pipe and judges who owns it. There are two ways to open, a coroutine and a
 * blocking call, and both retry only while the pipe is busy and the same time budget lasts.
 * Opening does not check the owner: `verify_service_owner` does that on a stream that is already
 * open.
 */
#include "pipe/connection.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <thread>

#include "common/utf8.hpp"

namespace ovrim::pipe {

namespace {

std::string describe(const platform::PipeOpenFailure& failure) {
  // Indexed by the numeric value of the fault, so the words must stay in the order of the enum's
  // members.
  static constexpr const char* kFaults[] = {"busy", "not found", "failed"};
  return std::string("open the service pipe: ") + kFaults[static_cast<int>(failure.fault)] +
         ", system error " + std::to_string(failure.os_error);
}

bool is_valid_utf16(std::u16string_view text) { return common::utf16_to_utf8(text).has_value(); }

}  // namespace

asio::awaitable<common::Result<platform::PipeStream>> connect_pipe(std::string_view pipe_name,
                                                                   ClientTiming& timing) {
  const auto executor = co_await asio::this_coro::executor;
  const auto busy_deadline = timing.now() + kBusyBudget;
  for (;;) {
    auto opened = platform::open_pipe_once(executor, pipe_name);
    if (auto* stream = std::get_if<platform::PipeStream>(&opened)) co_return std::move(*stream);
    const auto& failure = std::get<platform::PipeOpenFailure>(opened);
    // The deadline is tested after an attempt, so at least one is made. A pause may run past it: a
    // busy failure at 1990 ms still leads to one more open at about 2015 ms.
    if (failure.fault != platform::PipeOpenFault::kBusy || timing.now() >= busy_deadline) {
      co_return common::make_error(kServiceUnavailable, describe(failure));
    }
    co_await timing.pause(kBusyRetryDelay);
  }
}

common::Status check_service_owner(const std::optional<std::u16string>& owner_sid) {
  if (!owner_sid) return common::make_error(kPermissionDenied, "pipe owner unreadable");
  // The length is tested first, so overlong text is never converted.
  if (owner_sid->size() >= platform::kMaxOwnerSidUnits || !is_valid_utf16(*owner_sid)) {
    return common::make_error(kInvalidConfiguration, "pipe owner SID text malformed");
  }
  // Widening character by character is correct because the SID text is plain ASCII.
  const std::u16string expected(kServiceOwnerSid.begin(), kServiceOwnerSid.end());
  if (*owner_sid != expected) return common::make_error(kPermissionDenied, "pipe owner not SYSTEM");
  return {};
}

common::Status verify_service_owner(platform::PipeStream& pipe) {
  return check_service_owner(platform::read_pipe_owner_sid(pipe));
}

std::optional<std::uint32_t> server_process_id(platform::PipeStream& pipe) {
  const auto pid = platform::pipe_server_process_id(pipe);
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

std::chrono::milliseconds pipe_wait_slice(std::chrono::nanoseconds remaining) {
  // The cast drops fractions, so 400 microseconds become 0 and are raised to 1. That matters
  // because WaitNamedPipeW takes 0 to mean the pipe's default timeout. At the other end, 600 ms
  // become 250.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  return std::clamp(ms, kMinPipeWait, kMaxPipeWait);
}

std::variant<platform::PipeHandle, platform::PipeOpenFailure> wait_for_pipe(
    std::string_view pipe_name, const common::Clock& clock,
    const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto busy_deadline = clock.monotonic_now() + kBusyBudget;
  for (;;) {
    auto opened = platform::open_pipe_blocking_once(pipe_name);
    const auto* failure = std::get_if<platform::PipeOpenFailure>(&opened);
    // One reading serves both the deadline test and the slice, so the time left passed on below is
    // above zero.
    const auto now = clock.monotonic_now();
    if (failure == nullptr || failure->fault != platform::PipeOpenFault::kBusy ||
        now >= busy_deadline) {
      return opened;
    }
    const auto slice = pipe_wait_slice(busy_deadline - now);
    // A successful wait reserves nothing, as another client may take the instance first, so the
    // loop opens again. The sleep after a failed wait keeps the loop from spinning when waits fail
    // at once.
    if (!platform::wait_named_pipe(pipe_name, static_cast<std::uint32_t>(slice.count()))) {
      if (sleep) {
        sleep(kBusyRetryDelay);
      } else {
        std::this_thread::sleep_for(kBusyRetryDelay);
      }
    }
  }
}

}  // namespace ovrim::pipe
