#pragma once
// The HTTP client the service downloads an update's setup program with. Its settings are fixed:
// HTTPS only, no redirect followed (a redirect answer comes back as it is), no proxy of any kind,
// 30 s to connect and 60 s for a whole request, body included. Certificates and host names are
// verified against the system's trust store. A request may give itself a longer time limit (the
// installer download allows its transfer 1200 s) and cap its body at the announced size.

#include <chrono>
#include <string>

#include "common/result.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::connection {

inline constexpr std::chrono::seconds kDownloadConnectTimeout{30};
inline constexpr std::chrono::seconds kDownloadRequestTimeout{60};

// The fixed settings; tests shorten the time limits and trust a test authority.
struct DownloadClientSettings {
  std::chrono::milliseconds connect_timeout = kDownloadConnectTimeout;
  std::chrono::milliseconds request_timeout = kDownloadRequestTimeout;
  std::string trust_anchor_file;
};

// Once per download. Failure: "updateUnavailable", whatever the cause.
common::Result<platform::http::HttpClient> build_download_client(
    const DownloadClientSettings& settings = {});

}  // namespace ovrim::connection
