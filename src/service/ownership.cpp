#include "service/ownership.hpp"

namespace ovrim::service {

bool is_session_owner(const Requester& requester, const std::optional<SessionOwner>& owner) {
  return owner && owner->owner == requester.owner && owner->session == requester.session;
}

bool owner_admits(const Requester& requester, const std::optional<SessionOwner>& owner) {
  return !owner || is_session_owner(requester, owner);
}

OwnershipVerdict judge_ownership(const Requester& requester, const OwnershipView& view) {
  OwnershipVerdict verdict;
  verdict.clear_owner =
      view.owner && view.disconnected && !view.protection_armed && !view.owner_session_active;
  verdict.admitted = verdict.clear_owner || owner_admits(requester, view.owner);
  return verdict;
}

common::Status apply_ownership_rule(ServiceState& state, const Requester& requester,
                                    const std::function<bool(std::uint32_t)>& session_is_active) {
  std::lock_guard lock(state.state_lock);
  OwnershipView view;
  view.owner = state.session_owner;
  view.disconnected = state.status.phase == "disconnected" && !state.status.connected;
  view.protection_armed = state.protection_armed.load();
  // Without a way to ask, the owner's session counts as active: an owner is never dropped on a
  // guess.
  view.owner_session_active = !view.owner || !view.disconnected || view.protection_armed ||
                              !session_is_active || session_is_active(view.owner->session);
  const auto verdict = judge_ownership(requester, view);
  if (verdict.clear_owner) state.session_owner.reset();
  if (!verdict.admitted) return common::make_error("permissionDenied", "not the session owner");
  return {};
}

}  // namespace ovrim::service
