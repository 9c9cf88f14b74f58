#pragma once
// The fixed addresses and names of the backend and of the sign-in server. The base URLs are
// build-time settings; nothing reads them from the environment.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ovrim::account {

inline constexpr std::string_view kBackendBaseUrl = OVRIM_BACKEND_BASE_URL;
inline constexpr std::string_view kSignInBaseUrl = OVRIM_SIGNIN_BASE_URL;

inline constexpr std::string_view kAuthorizePath = "/oidc/authorize";
inline constexpr std::string_view kTokenPath = "/oidc/token";
inline constexpr std::string_view kRevokePath = "/oidc/revoke";
inline constexpr std::string_view kUserInfoPath = "/user/me";

inline constexpr std::string_view kClientId = "ovrimvpn-windows";
inline constexpr std::string_view kRedirectUri = "com.ovrimvpn.desktop://auth/callback";
inline constexpr std::string_view kRedirectScheme = "com.ovrimvpn.desktop";
inline constexpr std::string_view kRedirectHost = "auth";
inline constexpr std::string_view kRedirectPath = "/callback";
inline constexpr std::string_view kScope = "openid profile offline_access";

inline constexpr std::size_t kMaxCallbackBytes = 8192;
inline constexpr std::size_t kMaxReplyBytes = 262144;
inline constexpr std::size_t kMaxTokenBytes = 16384;
inline constexpr std::uint64_t kMinExpiresIn = 60;
inline constexpr std::uint64_t kMaxExpiresIn = 86400;
inline constexpr std::size_t kMaxUsernameBytes = 511;
// A token is refreshed when it expires within this many seconds.
inline constexpr std::uint64_t kRefreshMargin = 60;

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::chrono::seconds kRevokeTimeout{5};

// Words of this room that are not the backend's.
inline constexpr std::string_view kInvalidCallback = "invalidCallback";
inline constexpr std::string_view kAuthenticationTimedOut = "authenticationTimedOut";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kSignInRequired = "signInRequired";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kInvalidResponse = "invalid_response";

}  // namespace ovrim::account
