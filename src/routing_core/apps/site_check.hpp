#pragma once
// POST "/sites/check": one site tested through the tunnel and directly, or a wait until a listed
// site is ready for direct routing. At most two checks run at once in the process; a third is
// refused at once. Every check ends within 10 s.
//
// The engine work (its name lookup, the readiness of the site rule sets, the probes through the
// "vpn" and "physical" outbounds, and the clock the wait runs on) comes through `SiteProbes`.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/controller/http_message.hpp"
#include "engine/core/ip_prefix.hpp"
#include "routing_core/apps/site_url.hpp"

namespace ovrim::routing_core {

inline constexpr std::size_t kMaxSiteCheckRequestBytes = 4096;
inline constexpr int kSiteCheckSlots = 2;
inline constexpr std::chrono::seconds kSiteCheckDeadline{10};
inline constexpr std::chrono::milliseconds kSiteReadyPoll{100};

inline constexpr std::string_view kVpnOutbound = "vpn";
inline constexpr std::string_view kPhysicalOutbound = "physical";

class SiteProbes {
 public:
  using Time = std::chrono::steady_clock::time_point;
  virtual ~SiteProbes() = default;
  virtual Time now() const = 0;
  // Returns at `until` or earlier when the check is abandoned.
  virtual asio::awaitable<void> sleep_until(Time until) = 0;
  // The engine's own lookup of the host; nothing or an empty list when it fails.
  virtual asio::awaitable<std::vector<engine::IpAddress>> resolve(const std::string& host,
                                                                  Time deadline) = 0;
  // Both rule sets "sites" and "site-candidates" exist, "sites" matches the host and
  // "site-candidates" every address on port 443.
  virtual bool ready(const std::string& host, const std::vector<engine::IpAddress>& addresses) = 0;
  // One GET of the URL through the outbound `tag`, connected to `address`: its outcome word
  // ("ok", "refused", "exitBlocked" or "failed", see `classify_site`).
  virtual asio::awaitable<std::string> probe(Time deadline, const SiteUrl& url,
                                             const engine::IpAddress& address,
                                             std::string_view tag) = 0;
};

struct SiteCheckResult {
  std::string direct = "failed";
  std::string host;
  bool ready = false;
  std::string site;
  std::string url;
  std::string verdict = "inconclusive";
  std::string vpn = "failed";
};

// The reply body, keys in the order "direct", "host", "ready", "site", "url", "verdict", "vpn".
std::string site_check_json(const SiteCheckResult& result);

class SiteChecker {
 public:
  explicit SiteChecker(std::shared_ptr<SiteProbes> probes);
  asio::awaitable<engine::HttpResponse> check(const engine::HttpRequest& request);
  int running() const { return running_.load(); }

 private:
  asio::awaitable<engine::HttpResponse> run(const engine::HttpRequest& request);
  std::shared_ptr<SiteProbes> probes_;
  std::atomic<int> running_{0};
};

}  // namespace ovrim::routing_core
