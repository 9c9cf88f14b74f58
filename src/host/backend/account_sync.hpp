#pragma once
// The account part of the host state kept current from the backend: the access grant, the
// account's devices (with this machine's own marked, and what its revocation means here) and the
// redemption of a stored promo code.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "common/result.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

inline constexpr std::size_t kMaxDevicesReply = 100;

// Reads the account's access; takes the tunnel down when access is no longer active while a
// session is up or protection is armed; recomputes the phase; then `fetch_devices`. A result for
// a generation that has moved on is dropped ("cancelled").
asio::awaitable<common::Status> fetch_account(Host& host, std::uint64_t generation);

// Reads the account's devices into the state. When this machine's device was revoked, the wish
// to stay connected and the stored connection material are dropped (the identity stays), the
// error "device_revoked" is shown and the tunnel is taken down.
asio::awaitable<common::Status> fetch_devices(Host& host);

// Redeems the preference "pendingPromo" (nothing to do when empty). The code stays stored until
// the backend has accepted it.
asio::awaitable<common::Status> redeem_promo(Host& host);

// The account step after a sign-in: the account read, then a stored promo code redeemed and the
// account read again. A stored code is offered to the backend whatever the account's access; a
// refusal is shown as the state's error and the code stays stored.
asio::awaitable<void> settle_account_after_sign_in(Host& host, std::uint64_t generation);

}  // namespace ovrim::host
