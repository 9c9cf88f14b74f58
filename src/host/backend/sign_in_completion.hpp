#pragma once
// The end of a sign-in: the browser's redirect link handed to the host, the pending attempt's code
// exchanged for a session, the account read and a stored promo code settled. The app's "open" link
// only reads the account again.

#include <asio/awaitable.hpp>

#include <string_view>

#include "host/core/host.hpp"

namespace ovrim::host {

// The link that asks the app to show itself rather than finish a sign-in.
inline constexpr std::string_view kOpenLink = "com.ovrimvpn.desktop://open";

// Runs as a host operation (counted in flight, under the operation lock). The link is ignored
// when no attempt is pending or when it fails the callback checks (the attempt stays pending). A
// host operation that pre-empts this one meanwhile drops its results; a session already stored
// is cleared again. Failures end in the phase "signedOut" with the word in the state's "error".
asio::awaitable<void> complete_sign_in(Host& host, std::string_view link);

}  // namespace ovrim::host
