/*
 * Turns a checked URL into one request through a named outbound of the running engine and reduces
 * the reply to a short outcome text, with a failure to get a reply becoming "failed".
 */
#include "routing_core/apps/engine_site_probe.hpp"

#include "engine/instance/engine.hpp"
#include "engine/net/site_probe.hpp"

namespace ovrim::routing_core {

std::string site_url_target(const SiteUrl& url) {
  const auto scheme_end = url.url.find("://");
  const auto authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // The search starts after "://", whose slashes would otherwise be taken for the path.
  const auto path = url.url.find_first_of("/?", authority);
  if (path == std::string::npos) return "/";
  std::string target = url.url.substr(path);
  if (target.front() == '?') target.insert(target.begin(), '/');
  return target;
}

SiteProbeFunction engine_probe_function(std::function<engine::Engine*()> engine) {
  return [engine = std::move(engine)](SiteProbes::Time deadline, const SiteUrl& url,
                                      const engine::IpAddress& address,
                                      std::string_view tag) -> asio::awaitable<std::string> {
    // Asked anew for each probe, so an engine built after this function was made is found.
    engine::Engine* running = engine();
    if (running == nullptr) co_return "failed";
    const engine::SiteProbeTarget target{url.host, site_url_target(url), !url.http, url.port,
                                         address};
    auto reply = co_await engine::probe_site(running->outbounds(), tag, target, deadline);
    if (!reply) co_return "failed";
    co_return classify_site(reply->status, reply->header("Cf-Mitigated").has_value(), reply->body);
  };
}

}  // namespace ovrim::routing_core
