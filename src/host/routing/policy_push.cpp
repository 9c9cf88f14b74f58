/*
 * Sends a policy to the service and, once the reply confirms it, records it in the applied keys of
 * the state. The state lock is taken only after the reply has been judged, so it is not held while
 * the service answers.
 */
#include "host/routing/policy_push.hpp"

#include "account/api_errors.hpp"
#include "host/core/host_codes.hpp"
#include "host/core/snapshot.hpp"
#include "pipe/reply.hpp"

namespace ovrim::host {
namespace {

common::Status judge(const pipe::Reply& reply, const pipe::RoutingPolicy& sent,
                     PolicyReplyCheck check) {
  if (reply.error) {
    if (check == PolicyReplyCheck::kCountryRouting) {
      return common::make_error(account::map_api_error(*reply.error));
    }
    return common::make_error(kServiceUnavailable, "service refused the policy");
  }
  // The presence test must come before the comparison that reads the policy. A reply carrying a
  // different policy counts as unconfirmed.
  if (!reply.connected || !reply.policy || *reply.policy != sent) {
    return common::make_error(kServiceUnavailable, "policy not confirmed");
  }
  return {};
}

}  // namespace

asio::awaitable<common::Status> push_routing_policy(Host& host, const common::Uuid& device_id,
                                                    const pipe::RoutingPolicy& policy,
                                                    PolicyReplyCheck check,
                                                    bool applied_country_routing) {
  pipe::Command command;
  command.value = pipe::Policy{pipe::kRoutingPolicyVersion, device_id, policy};
  auto reply = co_await host.hooks().service->send(command);
  if (!reply) co_return std::move(reply).error();
  if (auto judged = judge(*reply, policy, check); !judged) co_return judged;
  // All four keys change under one lock with no suspension in between, so a reader holding the
  // lock never sees a mix of two policies.
  std::lock_guard lock(host.state_mutex);
  StateObject& object = host.state.object;
  set_state(object, "appliedCountryRouting",
            common::json::Value::make_bool(applied_country_routing));
  set_state(object, "appliedSites", text_array(policy.sites));
  set_state(object, "appliedHosts", text_array(policy.hosts));
  set_state(object, "appliedApps", text_array(policy.apps));
  co_return common::Status{};
}

}  // namespace ovrim::host
