#pragma once
// The connectivity checks saved with a diagnostics export: five bounded probes from the user's
// own session (name resolution, an IPv4 and a pinned IPv6 HTTPS trace page, a request padded
// towards the path MTU, and a request to a site country routing sends outside the tunnel),
// each within its own budget and all within one outer budget. Every failure becomes a word in the
// record; no response body is kept beyond two short trace fields.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "features/probe_client.hpp"

namespace ovrim::features {

inline constexpr std::chrono::milliseconds kChecksBudget{3200};
inline constexpr std::chrono::milliseconds kProbeBudget{2800};
inline constexpr std::size_t kTraceBodyCap = 8192;
inline constexpr std::size_t kMtuBodyCap = 4096;
inline constexpr std::size_t kMtuDownloadBytes = 2048;
inline constexpr std::size_t kMtuPadBytes = 1350;
inline constexpr std::size_t kTraceLocMax = 4;
inline constexpr std::size_t kTraceColoMax = 6;

// Where the probes go.
struct ConnectivityEndpoints {
  std::string cdn_host;       // looked up by the "dns" probe
  std::string cdn_trace_url;  // the IPv4 trace page
  std::string resolver_trace_url;
  PinnedResolution resolver_pin;  // the resolver's host reached at its IPv6 service address
  std::string speed_url_base;     // the download, before its query
  std::string portal_url;
};

ConnectivityEndpoints default_connectivity_endpoints();

// The download URL with its query: the size asked for and the padding letters.
std::string mtu_probe_url(std::string_view base);

// What the probes use; tests substitute the clients, the lookup, the clock and the waits.
struct ProbeEnvironment {
  ConnectivityEndpoints endpoints;
  std::function<common::Result<std::unique_ptr<ProbeClient>>(const ProbeClientOptions&)>
      build_client;
  std::function<common::Result<AddressCounts>(const std::string& host)> resolve;
  const common::Clock* clock = &common::SystemClock::instance();
  // Waits on `cv` until notified or the clock reaches `until`.
  std::function<void(std::unique_lock<std::mutex>&, std::condition_variable&,
                     common::Clock::MonotonicTime until)>
      wait_until;
  std::string trust_anchor_file;  // tests only
};

ProbeEnvironment system_probe_environment();

// Whole milliseconds between two readings, saturating, and 0 for a reading before the start.
std::uint64_t elapsed_ms(common::Clock::MonotonicTime start, common::Clock::MonotonicTime now);

// The value after `prefix` on the first line that starts with it and whose trimmed value is 1 to
// `max_length` ASCII letters or digits.
std::optional<std::string> trace_field(std::string_view text, std::string_view prefix,
                                       std::size_t max_length);

// The word of the error table for a failure.
std::string classify_probe_error(const ProbeFailure& failure);

// The probes, each blocking until its record is made. `stop` ends a request under way.
common::json::Value dns_probe(const ProbeEnvironment& env);
common::json::Value parse_trace_page(const ProbeEnvironment& env, const std::string& url,
                                     ProbeFamily family, std::optional<PinnedResolution> pinned,
                                     std::shared_ptr<std::atomic<bool>> stop = nullptr);
common::json::Value mtu_probe(const ProbeEnvironment& env,
                              std::shared_ptr<std::atomic<bool>> stop = nullptr);
common::json::Value split_route_probe(const ProbeEnvironment& env,
                                      std::shared_ptr<std::atomic<bool>> stop = nullptr);

// One probe of the run: its name in the record and its body.
struct NamedProbe {
  std::string name;
  std::function<common::json::Value(std::shared_ptr<std::atomic<bool>> stop)> run;
};

// Runs the probes at once, each on a thread of its own within the probe budget, all within the
// outer budget; the record ("schemaVersion", "completed", "elapsedMs", "probes", "error"). A
// probe still running when its budget or the outer budget ends is told to stop and left to end
// by itself; what it gives afterwards is thrown away.
common::json::Value run_probes(const ProbeEnvironment& env, std::vector<NamedProbe> probes);

// The five probes of the record on this environment.
common::json::Value run_connectivity_checks(const ProbeEnvironment& env);
common::json::Value run_connectivity_checks();

}  // namespace ovrim::features
