#pragma once
// The steps of a maintenance round that need a signed-in account: the server's site catalogue
// refreshed, the routing policy pushed to the service while it differs from what the tunnel
// applies, the account checked, the tunnel taken down when access is lost and brought back after
// an unexpected drop, and the connection lease renewed.
//
// Each backend call races the round's cancellation: when a host operation arrives or the
// generation changes first, the call is abandoned and the round ends at its next checkpoint.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/core/host.hpp"

namespace ovrim::host {

// The site catalogue is asked for again this long after the last request, answered or not.
inline constexpr std::uint64_t kCatalogInterval = 21600;
// The account is checked (and the lease renewed) this long after the last check.
inline constexpr std::uint64_t kAccountInterval = 60;
inline constexpr std::uint8_t kRoutingPolicyVersion = 5;

asio::awaitable<void> refresh_site_catalog(Host& host, std::uint64_t generation);
asio::awaitable<void> sync_routing_policy(Host& host, bool status_ok);
// True when the account check was due and ran (the lease is renewed in the same round).
asio::awaitable<bool> check_account(Host& host, std::uint64_t generation);
asio::awaitable<void> keep_connection(Host& host, std::uint64_t generation, bool status_ok);
asio::awaitable<void> renew_lease(Host& host, std::uint64_t generation);

// The account or this device has lost its access: running host work is pre-empted, the tunnel
// and the stored connection are dropped, and the word is shown with its phase.
asio::awaitable<void> handle_access_lost(Host& host, std::uint64_t generation,
                                         std::string_view word);

// The words a renewal can give that mean the access is gone.
bool is_access_loss(std::string_view word);
bool is_sign_in_lost(std::string_view word);

// An array whose every element is a text. Failure: "invalid_response".
common::Result<std::vector<std::string>> strings_from_json(const common::json::Value& value);

}  // namespace ovrim::host
