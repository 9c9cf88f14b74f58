/*
 * Runs the routing commands. An edit changes a copy of the preferences under the state lock, is
 * checked and saved, and is pushed to the service after the lock is released if the host is
 * connected; a failed push therefore leaves the edit saved. Path checks and opening an address go
 * through run_blocking without the lock, and so do the waits for the service. State that matters
 * after such a wait is read again under a new lock. A site check changes no preferences and
 * records only its finding.
 */
#include "host/routing/routing_commands.hpp"

#include "account/api_errors.hpp"
#include "common/apps/app_paths.hpp"
#include "common/apps/unicode_lower.hpp"
#include "common/clock.hpp"
#include "connection/rules/rule_sets.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/snapshot.hpp"
#include "host/routing/app_path_check.hpp"
#include "host/routing/list_edit.hpp"
#include "host/routing/policy_push.hpp"
#include "host/routing/site_address.hpp"
#include "platform/app_processes.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

constexpr std::string_view kSplitRoutingDisabled = "splitRoutingDisabled";
constexpr std::string_view kTooManyApps = "tooManyApps";

std::optional<bool> flag_argument(const Value& request, std::string_view key) {
  // A missing key and a value of another type give the same empty answer, so the text "true" is
  // not taken as a flag.
  const Value* value = request.find(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

std::optional<std::string> text_argument(const Value& request, std::string_view key) {
  const Value* value = request.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

pipe::RoutingPolicy policy_of(Host& host, const Preferences& preferences) {
  // The current time goes in beside the preferences, so the same preferences may give another
  // policy later.
  return host.hooks().effective_policy(preferences, common::unix_now(host.clock()));
}

void add_once(std::vector<std::string>& list, const std::string& entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// A host is removed with its domain when it is the domain or lies under it (at a label boundary).
bool under_domain(std::string_view host, std::string_view domain) {
  // The size test keeps the index in range. For "a.example.org" and "example.org" it is 13 - 11 -
  // 1 = 1, a dot; for "badexample.org" it is 2, a 'd', so that host is kept.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// What an edit leaves for the steps after the state lock.
struct Edited {
  // The values are taken under the same lock as the commit, so policy, phase and device id belong
  // to one moment. A caller can use them after the lock is gone.
  pipe::RoutingPolicy policy;
  HostPhase phase = HostPhase::kLoading;
  std::optional<common::Uuid> device_id;
};

using RuleSetCheck = common::Result<std::string> (*)(const pipe::RoutingPolicy&);

// Checks the edited copy's policy with the service's rule-set builder, saves the copy and makes
// it the state's preferences. The caller holds the state lock.
common::Result<Edited> check_and_commit(Host& host, Preferences copy, RuleSetCheck check) {
  // The policy is built before the copy is moved away.
  auto policy = policy_of(host, copy);
  // Only the success of the build matters here and the rule set itself is dropped. A policy that
  // cannot be built stops the edit before anything is saved.
  if (auto rules = check(policy); !rules) return std::move(rules).error();
  if (auto committed = commit_preferences(host, std::move(copy), true); !committed) {
    return std::move(committed).error();
  }
  return Edited{std::move(policy), host.state.phase, state_device_id(host.state)};
}

// The site-and-application push of an edit while connected.
asio::awaitable<common::Status> push_edit(Host& host, const Edited& edited) {
  // The edit is already saved at this point, so "busy" here speaks of the push alone.
  if (!edited.device_id) co_return common::make_error(kBusy, "no device id");
  co_return co_await push_routing_policy(host, *edited.device_id, edited.policy,
                                         PolicyReplyCheck::kSitesAndApps,
                                         edited.policy.country_routing);
}

asio::awaitable<common::Status> country_routing(Host& host, const Value& request) {
  const auto enabled = flag_argument(request, "countryRouting");
  if (!enabled) co_return common::make_error(kInvalidRequest, "countryRouting");
  std::optional<common::Uuid> device_id;
  {
    std::lock_guard lock(host.state_mutex);
    if (auto guard = edit_guard(host.state); !guard) co_return guard;
    Preferences copy = host.state.preferences;
    copy.country_routing = *enabled;
    auto checked = connection::build_sites_rule_set(policy_of(host, copy));
    if (!checked) co_return std::move(checked).error();
    // The application list is unchanged, so the availability entries need no clearing.
    if (auto committed = commit_preferences(host, std::move(copy), false); !committed) {
      co_return committed;
    }
    // Without a connection there is no push to make, and the saved preference is the whole result.
    if (host.state.phase != HostPhase::kConnected) co_return common::Status{};
    device_id = state_device_id(host.state);
  }
  if (!device_id) co_return common::make_error(kBusy, "no device id");
  pipe::RoutingPolicy policy;
  {
    std::lock_guard lock(host.state_mutex);
    // The lock was released in between, so the policy is built from the preferences as they stand
    // now, including an edit another command may have made.
    policy = policy_of(host, host.state.preferences);
  }
  co_return co_await push_routing_policy(host, *device_id, policy,
                                         PolicyReplyCheck::kCountryRouting, *enabled);
}

// The edit of siteAdd, siteRemove, siteManaged and siteOpen on the copy.
common::Result<SiteAddress> edit_sites(Preferences& copy, const Value& request,
                                       HostOperation operation) {
  if (operation == HostOperation::kSiteManaged) {
    const auto enabled = flag_argument(request, "enabled");
    if (!enabled) return common::make_error(kInvalidRequest, "enabled");
    // The request says "enabled" but the preference stores the opposite: false in the request sets
    // disabled to true.
    copy.site_preferences.disabled = !*enabled;
    // There is no address to return; the caller reads the site only for siteOpen.
    return SiteAddress{};
  }
  const auto text = text_argument(request, "siteURL");
  if (!text) return common::make_error(kInvalidRequest, "siteURL");
  auto site = parse_site_url(*text);
  if (!site) return site;
  auto& veto = copy.site_preferences.veto;
  if (operation == HostOperation::kSiteRemove) {
    // Removal takes out the domain and the hosts under it, and notes the domain in the veto list.
    // Removing a domain that was not listed still adds the veto.
    std::erase(copy.sites, site->domain);
    std::erase_if(copy.hosts, [&](const std::string& h) { return under_domain(h, site->domain); });
    add_once(veto, site->domain);
  } else {
    // siteAdd and siteOpen both come here. The veto is lifted before the domain is listed, so
    // after either branch a domain is not in both lists. A host under an already listed domain is
    // still added to the hosts.
    std::erase(veto, site->domain);
    add_once(copy.sites, site->domain);
    add_once(copy.hosts, site->host);
  }
  return site;
}

asio::awaitable<common::Status> open_checked_site(Host& host, const SiteAddress& site,
                                                  std::uint64_t generation,
                                                  const RoutingSeams& seams) {
  pipe::Command command;
  command.value = pipe::SiteCheck{site.url, true};
  auto reply = co_await host.hooks().service->send(command);
  if (!reply) co_return std::move(reply).error();
  // A missing finding and a finding without "ready" both become null, which the next test must
  // rule out before it reads the value.
  const Value* ready = reply->site_finding ? reply->site_finding->find("ready") : nullptr;
  if (reply->error || ready == nullptr || !ready->is_bool() || !ready->as_bool()) {
    co_return common::make_error(kServiceUnavailable, "site not ready");
  }
  {
    // The push and the site check have both been waited for since the last look at the state, so
    // the conditions for opening are tested again. The lock ends with this block, before the
    // blocking call.
    std::lock_guard lock(host.state_mutex);
    if (!host.state.preferences.country_routing)
      co_return common::make_error(kSplitRoutingDisabled);
    // The number was read before the edit began; a different one means the host moved on
    // meanwhile, even if it is connected again.
    if (host.generation.load() != generation) co_return common::make_error(kBusy, "interrupted");
    if (host.state.phase != HostPhase::kConnected) co_return common::make_error(kBusy, "phase");
  }
  // The function and the address are copied into the work, so it does not depend on the references
  // passed in here.
  auto work = [open = seams.open_url, url = site.url] { return open(url); };
  co_return co_await run_blocking(host, std::move(work));
}

asio::awaitable<common::Status> site_edit(Host& host, const Value& request, HostOperation operation,
                                          const RoutingSeams& seams) {
  const bool open = operation == HostOperation::kSiteOpen;
  // Read before the first wait, so that open_checked_site can notice a change at any point after
  // this.
  const std::uint64_t generation = host.generation.load();
  Edited edited;
  SiteAddress site;
  {
    std::lock_guard lock(host.state_mutex);
    if (auto guard = edit_guard(host.state); !guard) co_return guard;
    // Tested before the edit, so a refused siteOpen does not leave the site added.
    if (open && !host.state.preferences.country_routing) {
      co_return common::make_error(kSplitRoutingDisabled);
    }
    Preferences copy = host.state.preferences;
    auto parsed = edit_sites(copy, request, operation);
    if (!parsed) co_return std::move(parsed).error();
    site = std::move(parsed).value();
    // The size is taken after the edit: 256 entries pass and a 257th is refused, with the copy
    // thrown away. Removing a domain that is already vetoed adds nothing and passes with a full
    // list.
    if (copy.site_preferences.veto.size() > kMaxVetoEntries) {
      co_return common::make_error(kInvalidRequest, "veto list full");
    }
    auto committed = check_and_commit(host, std::move(copy), connection::build_sites_rule_set);
    if (!committed) co_return std::move(committed).error();
    edited = std::move(committed).value();
  }
  // The phase is the one noted at the commit. A siteOpen without a connection answers "busy", but
  // its site stays in the saved list.
  if (edited.phase != HostPhase::kConnected) {
    co_return open ? common::make_error(kBusy, "not connected") : common::Status{};
  }
  auto pushed = co_await push_edit(host, edited);
  // For the other operations the push is the last step and gives the answer; siteOpen goes on only
  // when the push was confirmed.
  if (!pushed || !open) co_return pushed;
  co_return co_await open_checked_site(host, site, generation, seams);
}

asio::awaitable<common::Status> site_check(Host& host, const Value& request) {
  {
    std::lock_guard lock(host.state_mutex);
    const HostState& state = host.state;
    // The state is tested before the argument, so a disabled routing answers first even when the
    // address is missing or malformed.
    if (!state.preferences.country_routing) co_return common::make_error(kSplitRoutingDisabled);
    if (state.phase != HostPhase::kConnected) co_return common::make_error(kBusy, "phase");
    // While the service has not confirmed the current policy, a finding would describe other
    // routing than the preferences ask for.
    if (applied_policy_differs(state.object, policy_of(host, state.preferences))) {
      co_return common::make_error(kBusy, "routing pending");
    }
  }
  const auto text = text_argument(request, "siteURL");
  if (!text) co_return common::make_error(kInvalidRequest, "siteURL");
  auto site = parse_site_url(*text);
  if (!site) co_return std::move(site).error();
  {
    std::lock_guard lock(host.state_mutex);
    // The old finding is cleared before the service is asked, so a failed check leaves none behind
    // that belongs to another address.
    set_state_null(host.state.object, "siteFinding");
  }
  pipe::Command command;
  command.value = pipe::SiteCheck{site->url, false};
  auto reply = co_await host.hooks().service->send(command);
  if (!reply) co_return std::move(reply).error();
  if (reply->error) co_return common::make_error(account::map_api_error(*reply->error));
  if (!reply->site_finding) co_return common::make_error(kInvalidResponse, "no finding");
  std::lock_guard lock(host.state_mutex);
  set_state(host.state.object, "siteFinding", *reply->site_finding);
  co_return common::Status{};
}

// The edit of appAdd and appRemove on the copy.
common::Status edit_apps(std::vector<std::string>& apps, HostOperation operation,
                         std::string_view trimmed, const std::optional<std::string>& normalised) {
  using platform::equals_ignoring_ascii_case;
  if (operation == HostOperation::kAppRemove) {
    // The trimmed text is compared as well as the checked path, so an entry can be removed after
    // its program is gone from disk. For a versioned install the checked path is what finds the
    // stored folder. Removing something that is not listed succeeds.
    std::erase_if(apps, [&](const std::string& entry) {
      return equals_ignoring_ascii_case(entry, trimmed) ||
             (normalised && equals_ignoring_ascii_case(entry, *normalised));
    });
    return {};
  }
  // An add needs a checked path here; app_edit has already returned if the check failed.
  const bool present = std::any_of(apps.begin(), apps.end(), [&](const std::string& entry) {
    return equals_ignoring_ascii_case(entry, *normalised);
  });
  // This comes before the limit, so adding a listed application again succeeds even when the list
  // is full.
  if (present) return {};
  if (apps.size() >= app_paths::kMaxAppPaths) return common::make_error(kTooManyApps);
  apps.push_back(*normalised);
  return {};
}

asio::awaitable<common::Status> app_edit(Host& host, const Value& request, HostOperation operation,
                                         const RoutingSeams& seams) {
  const auto text = text_argument(request, "appPath");
  if (!text) co_return common::make_error(kInvalidRequest, "appPath");
  // The path is copied into the work. The check reads the disk and blocks, so it runs before the
  // state lock is taken.
  auto work = [check = seams.validate_app_path, path = *text] { return check(path); };
  auto checked = co_await run_blocking(host, std::move(work));
  // A failed check ends an add, while a removal goes on with the trimmed text alone.
  if (!checked && operation == HostOperation::kAppAdd) co_return std::move(checked).error();
  const std::optional<std::string> normalised =
      checked ? std::optional<std::string>(*checked) : std::nullopt;
  // This is a view into the request text kept in this coroutine, so it stays valid across the
  // waits. If trimming gives no result, the text is used as it came.
  const std::string_view trimmed =
      app_paths::trim_unicode_white_space(*text).value_or(std::string_view(*text));
  Edited edited;
  {
    std::lock_guard lock(host.state_mutex);
    // The guard stands after the path check because the phase may have changed while that ran.
    if (auto guard = edit_guard(host.state); !guard) co_return guard;
    Preferences copy = host.state.preferences;
    if (auto changed = edit_apps(copy.apps, operation, trimmed, normalised); !changed) {
      co_return changed;
    }
    // An edit that changed nothing is still checked, saved and, when connected, pushed.
    auto committed = check_and_commit(host, std::move(copy), connection::build_apps_rule_set);
    if (!committed) co_return std::move(committed).error();
    edited = std::move(committed).value();
  }
  if (edited.phase != HostPhase::kConnected) co_return common::Status{};
  co_return co_await push_edit(host, edited);
}

}  // namespace

RoutingSeams system_routing_seams(std::function<common::Status(std::string_view)> open_url) {
  RoutingSeams seams;
  // The lambda picks the one-argument overload, which uses this machine's own facts.
  seams.validate_app_path = [](std::string_view path) { return validate_app_path(path); };
  seams.open_url = std::move(open_url);
  return seams;
}

bool is_routing_operation(HostOperation operation) {
  // The operations listed here must match those run_routing_command dispatches; one missing there
  // would be answered with "invalid request".
  switch (operation) {
    case HostOperation::kCountryRouting:
    case HostOperation::kSiteAdd:
    case HostOperation::kSiteRemove:
    case HostOperation::kSiteManaged:
    case HostOperation::kSiteOpen:
    case HostOperation::kSiteCheck:
    case HostOperation::kAppAdd:
    case HostOperation::kAppRemove:
      return true;
    default:
      return false;
  }
}

asio::awaitable<common::Status> run_routing_command(Host& host, const Value& request,
                                                    HostOperation operation,
                                                    const RoutingSeams& seams) {
  // The coroutines keep references to host, request and seams, so all three must live until the
  // command has finished.
  switch (operation) {
    case HostOperation::kCountryRouting:
      co_return co_await country_routing(host, request);
    case HostOperation::kSiteAdd:
    case HostOperation::kSiteRemove:
    case HostOperation::kSiteManaged:
    case HostOperation::kSiteOpen:
      co_return co_await site_edit(host, request, operation, seams);
    case HostOperation::kSiteCheck:
      co_return co_await site_check(host, request);
    case HostOperation::kAppAdd:
    case HostOperation::kAppRemove:
      co_return co_await app_edit(host, request, operation, seams);
    default:
      co_return common::make_error(kInvalidRequest, "not a routing operation");
  }
}

}  // namespace ovrim::host
