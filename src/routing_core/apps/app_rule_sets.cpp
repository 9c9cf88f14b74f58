/*
 * Connects process-based rule sets and the site check to an engine context. Installing registers
 * factories by tag, and these run later when the engine creates its rule sets; both capture the
 * same process attribution. The site check gets an adapter that looks up the name resolver and
 * rule sets in the context on each call, so they may be added after the adapter is made.
 * Installation has to come before the rule sets are created, otherwise the factories are not used
 * for them.
 */
#include "routing_core/apps/app_rule_sets.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/dns/dns_router.hpp"
#include "routing_core/apps/app_exclusions.hpp"
#include "routing_core/apps/controller_routes.hpp"
#include "routing_core/apps/overlay_daemons.hpp"

namespace ovrim::routing_core {
namespace {

constexpr std::string_view kSitesTag = "sites";
constexpr std::string_view kSiteCandidatesTag = "site-candidates";
constexpr std::uint16_t kHttpsPort = 443;

// Holds the context by reference, so the context must outlive this object and any coroutine still
// running on it.
class EngineSiteProbes final : public SiteProbes {
 public:
  EngineSiteProbes(engine::Context& ctx, SiteProbeFunction probe)
      : ctx_(ctx), probe_(std::move(probe)) {}

  Time now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(Time until) override {
    asio::steady_timer timer(ctx_.io());
    timer.expires_at(until);
    // Receives the wait's error, so a cancelled timer ends the coroutine normally instead of
    // throwing. The value is not needed, and a time already past completes at once.
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<std::vector<engine::IpAddress>> resolve(const std::string& host,
                                                          Time deadline) override {
    using namespace asio::experimental::awaitable_operators;
    const auto router = ctx_.find<engine::dns::DnsRouter>();
    if (!router) co_return std::vector<engine::IpAddress>{};
    auto lookup = router->lookup(host);
    auto expiry = sleep_until(deadline);
    // Runs both at once and cancels the one that loses. Index 0 means the lookup finished first,
    // index 1 that the deadline did.
    auto first = co_await (std::move(lookup) || std::move(expiry));
    if (first.index() != 0) co_return std::vector<engine::IpAddress>{};
    auto& answer = std::get<0>(first);
    // A failed lookup gives the same empty list as a missing router or a timeout, so callers
    // cannot tell these apart.
    if (!answer) co_return std::vector<engine::IpAddress>{};
    co_return std::move(*answer);
  }

  // The host is matched by name against the sites set, then each address by itself against the
  // candidates set. One address outside the candidates makes the whole answer false, and so does a
  // missing registry or set.
  bool ready(const std::string& host, const std::vector<engine::IpAddress>& addresses) override {
    const auto sets = ctx_.find<engine::RuleSetRegistry>();
    if (!sets) return false;
    const auto sites = sets->find(std::string(kSitesTag));
    const auto candidates = sets->find(std::string(kSiteCandidatesTag));
    if (!sites || !candidates) return false;
    engine::FlowMetadata named;
    // The name is set both as destination and as domain, so the site rules see it as they would
    // for a flow to that host on port 443.
    named.destination = engine::Destination::name(host, kHttpsPort);
    named.domain = host;
    if (!sites->match(named)) return false;
    for (const auto& address : addresses) {
      engine::FlowMetadata flow;
      flow.destination = engine::Destination::address(address, kHttpsPort);
      if (!candidates->match(flow)) return false;
    }
    return true;
  }

  asio::awaitable<std::string> probe(Time deadline, const SiteUrl& url,
                                     const engine::IpAddress& address,
                                     std::string_view tag) override {
    // Calling an empty std::function would throw, so a missing probe is reported as an ordinary
    // failed result.
    if (!probe_) co_return std::string("failed");
    co_return co_await probe_(deadline, url, address, tag);
  }

 private:
  engine::Context& ctx_;
  SiteProbeFunction probe_;
};

}  // namespace

std::shared_ptr<SiteProbes> engine_site_probes(engine::Context& ctx, SiteProbeFunction probe) {
  return std::make_shared<EngineSiteProbes>(ctx, std::move(probe));
}

void install_app_rule_sets(engine::Context& ctx, std::shared_ptr<AppSystem> system) {
  auto registry = ctx.ensure<engine::RuleSetRegistry>();
  // The lambda keeps its own shared pointer to the attribution, so it stays alive as long as the
  // registry holds the factory.
  registry->override_tag(std::string(kAppsRuleSetTag),
                         [system](engine::Context& c, const engine::RuleSetOptions& options)
                             -> engine::Outcome<std::shared_ptr<engine::RuleSet>> {
                           // Creation can fail, and the error is handed to the registry's caller
                           // in place of a rule set.
                           auto set = AppExclusions::create(c, options, system);
                           if (!set) return std::move(set).error();
                           return std::shared_ptr<engine::RuleSet>(std::move(*set));
                         });
  registry->override_tag(std::string(kOverlayDaemonsTag),
                         [system](engine::Context& c, const engine::RuleSetOptions& options)
                             -> engine::Outcome<std::shared_ptr<engine::RuleSet>> {
                           // Takes the tag from the options and the time from the context's clock.
                           // Unlike the factory above, this one has no error path.
                           return std::shared_ptr<engine::RuleSet>(
                               new_overlay_daemons(options.tag, system, c.clock()));
                         });
}

void install_process_rules(engine::Context& ctx, SiteProbeFunction probe) {
  // Uses the process-wide attribution, so contexts installed this way share its caches.
  install_app_rule_sets(ctx, default_app_system());
  install_controller_routes(ctx, engine_site_probes(ctx, std::move(probe)));
}

}  // namespace ovrim::routing_core
