#pragma once
// "policy": a new routing policy for the running connection of the caller's device. The rule files
// are rewritten for the running routing core, and the command is answered only once the core's
// controller reports the digest of the new application rules, or after it has been given up.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "service/connection_tasks.hpp"
#include "service/dispatcher.hpp"

namespace ovrim::service {

// How often "/apps" is asked for the new digest, the pause after each failed try, and the time
// limit of one try.
inline constexpr int kAppsDigestTries = 50;
inline constexpr std::chrono::milliseconds kAppsDigestPause{100};
inline constexpr std::chrono::milliseconds kAppsTryTimeout{1000};
// Longest "/apps" answer read: the expected object is under 100 bytes, and a core that answers
// without end must not keep the service reading.
inline constexpr std::uint64_t kMaxAppsBodyBytes = 4096;

// The checks in order (routing policy version; engine-session lock; owner and active session;
// connected with the same device, no update holding the installation, a session running), the
// rule files and the expected digest, then up to kAppsDigestTries tries of "/apps". Gives the
// status reply with the new policy, or a code word.
asio::awaitable<DispatchResult> handle_policy(pipe::Policy command, Requester requester,
                                              std::shared_ptr<ServiceState> state, Context context);

// Puts the handler of "policy" into `table`.
void install_policy_handlers(HandlerTable& table, Context context);

}  // namespace ovrim::service
