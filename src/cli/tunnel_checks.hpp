#pragma once
// "usage" and "egress": two read-only checks that the tunnel carries traffic. Both take the
// service's view before and after, so a reconnect or a device change during the check voids it.
// Usage watches the service's byte counters over a window; egress asks a public trace page which
// address the internet sees and compares it with the one the caller expects.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_reply.hpp"
#include "cli/service_view.hpp"
#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "pipe/client_timing.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::cli {

inline constexpr std::uint64_t kHandshakeMaxAgeSeconds = 180;
inline constexpr std::chrono::seconds kTraceConnectTime{5};
inline constexpr std::chrono::seconds kTraceTotalTime{15};
// A trace page is a few hundred bytes; anything far larger is not one.
inline constexpr std::uint64_t kMaxTracePageBytes = 65536;
inline constexpr std::string_view kTracePageUrl = "https://www.cloudflare.com/cdn-cgi/trace";
inline constexpr std::string_view kEgressScope =
    "This HTTPS request only. Does not prove other applications or country routing.";

struct TunnelChecks {
  ServicePort* service = nullptr;
  // The window's sleep and its measurement.
  pipe::ClientTiming* timing = nullptr;
  // Wall-clock time for the handshake's age.
  const common::Clock* clock = &common::SystemClock::instance();
  // Fetches the trace page's body; blocking, runs on `blocking`. Nothing when the request failed.
  std::function<std::optional<std::string>()> fetch_trace_page;
  asio::any_io_executor blocking;
};

// True when `t` (Unix seconds) lies at most 180 s before now and not after it.
bool handshake_recent(std::uint64_t t, const common::Clock& clock);

// The first "ip=" line of a UTF-8 body whose remainder reads as an address.
std::optional<common::IpAddress> trace_page_address(std::string_view body);

// The verdict of a usage window from its two views.
AgentReply usage_verdict(const common::json::Value& initial, const common::json::Value& final_view,
                         std::optional<double> elapsed_seconds, const common::Clock& clock);

asio::awaitable<AgentReply> run_usage(const TunnelChecks& checks, std::uint64_t seconds);
asio::awaitable<AgentReply> run_egress(const TunnelChecks& checks,
                                       const common::IpAddress& expected);

// One GET of `url` with the trace page's time limits; the body, or nothing when it failed.
std::optional<std::string> fetch_trace_body(const std::string& url,
                                            platform::http::ClientOptions options);

}  // namespace ovrim::cli
