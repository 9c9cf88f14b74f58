/*
 * Answers a site check request: the body is parsed, the URL normalised, the host resolved, and
 * then the site is either probed through two outbounds or polled for readiness. check takes one of
 * the limited slots and holds it while run does the work. The lookup, the probes and the wait
 * share one deadline, taken after the request has been validated. Malformed requests and
 * non-public targets get a 400, while a host without addresses gets the initial result.
 */
#include "routing_core/apps/site_check.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "common/json.hpp"
#include "routing_core/apps/controller_routes.hpp"

namespace ovrim::routing_core {

// Named, not anonymous: the checker's coroutine frames hold these.
namespace site_check_detail {

struct SiteCheckRequest {
  std::string url;
  bool ready_only = false;
};

class SlotGuard {
 public:
  // Adopts a slot the caller has already counted; the constructor does not increment. The
  // destructor gives it back on return, on an exception, or when the coroutine frame is destroyed.
  explicit SlotGuard(std::atomic<int>& running) : running_(running) {}
  ~SlotGuard() { running_.fetch_sub(1); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::atomic<int>& running_;
};

}  // namespace site_check_detail

namespace {

using site_check_detail::SiteCheckRequest;
using site_check_detail::SlotGuard;

std::optional<SiteCheckRequest> read_request(const std::string& body) {
  if (body.size() > kMaxSiteCheckRequestBytes) return std::nullopt;
  const auto document = common::json::parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  SiteCheckRequest request;
  // A missing or null field keeps its default, a value of the wrong type refuses the whole
  // request, and unknown keys are ignored.
  if (const auto* url = document->find("url"); url != nullptr && !url->is_null()) {
    if (!url->is_string()) return std::nullopt;
    request.url = std::string(url->as_string());
  }
  if (const auto* ready = document->find("readyOnly"); ready != nullptr && !ready->is_null()) {
    if (!ready->is_bool()) return std::nullopt;
    request.ready_only = ready->as_bool();
  }
  return request;
}

engine::HttpResponse invalid() { return engine::HttpResponse::text(400, "invalid"); }

}  // namespace

std::string site_check_json(const SiteCheckResult& result) {
  std::string out;
  common::json::StringWriter w(out);
  w.begin_object();
  w.key("direct").string(result.direct);
  w.key("host").string(result.host);
  w.key("ready").boolean(result.ready);
  w.key("site").string(result.site);
  w.key("url").string(result.url);
  w.key("verdict").string(result.verdict);
  w.key("vpn").string(result.vpn);
  w.end_object();
  return out;
}

SiteChecker::SiteChecker(std::shared_ptr<SiteProbes> probes) : probes_(std::move(probes)) {}

// The request is held by reference across suspensions, so the caller must keep it alive until the
// reply is ready.
asio::awaitable<engine::HttpResponse> SiteChecker::check(const engine::HttpRequest& request) {
  int current = running_.load();
  do {
    if (current >= kSiteCheckSlots) co_return engine::HttpResponse::text(429, "busy");
  } while (!running_.compare_exchange_weak(current, current + 1));
  SlotGuard slot(running_);
  auto response = co_await run(request);
  co_return response;
}

asio::awaitable<engine::HttpResponse> SiteChecker::run(const engine::HttpRequest& request) {
  const auto parsed = read_request(request.body);
  if (!parsed) co_return invalid();
  const auto url = site_url(parsed->url);
  if (!url) co_return invalid();
  const auto deadline = probes_->now() + kSiteCheckDeadline;
  SiteCheckResult result;
  result.url = url->url;
  result.site = url->site;
  result.host = url->host;
  const auto addresses = co_await probes_->resolve(url->host, deadline);
  if (!addresses.empty()) {
    // One non-public address among several refuses the check, and this runs before both the probes
    // and the readiness wait.
    for (const auto& a : addresses) {
      if (!public_site_ip(a)) co_return invalid();  // a local target is never probed
    }
    // The first IPv4 address wins, IPv4-mapped ones included; without one, the first address of
    // the answer is used.
    engine::IpAddress target = addresses.front();
    for (const auto& a : addresses) {
      if (engine::unmap_address(a).family == engine::IpFamily::kV4) {
        target = a;
        break;
      }
    }
    if (parsed->ready_only) {
      for (;;) {
        // Readiness is tested before the clock, so at least one test happens. The last sleep is
        // cut to the deadline and followed by a final test.
        if (probes_->ready(url->host, addresses)) {
          result.ready = true;
          break;
        }
        const auto now = probes_->now();
        if (now >= deadline) break;
        co_await probes_->sleep_until(std::min(now + kSiteReadyPoll, deadline));
      }
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto vpn = probes_->probe(deadline, *url, target, kVpnOutbound);
      auto direct = probes_->probe(deadline, *url, target, kPhysicalOutbound);
      // An asio awaitable does not start until it is awaited, so both probes begin here and run
      // side by side under the same deadline. If one throws, the other is cancelled.
      auto both = co_await (std::move(vpn) && std::move(direct));
      result.vpn = std::move(std::get<0>(both));
      result.direct = std::move(std::get<1>(both));
      result.verdict = site_verdict(result.vpn, result.direct);
    }
  }
  co_return safe_json_reply(site_check_json(result));
}

}  // namespace ovrim::routing_core
