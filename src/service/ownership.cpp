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

namespace {

// The state the rule looks at; `owner_session_active` is left for the caller to fill in.
OwnershipView read_view(const ServiceState& state) {
  OwnershipView view;
  view.owner = state.session_owner;
  view.disconnected = state.status.phase == "disconnected" && !state.status.connected;
  view.protection_armed = state.protection_armed.load();
  return view;
}

// Only an owner whom nothing else holds may be let go, and only then does their session matter.
bool session_matters(const OwnershipView& view) {
  return view.owner && view.disconnected && !view.protection_armed;
}

}  // namespace

common::Status apply_ownership_rule(ServiceState& state, const Requester& requester,
                                    const std::function<bool(std::uint32_t)>& session_is_active) {
  // The session query is a system call that may wait: it is made with no lock held, about the
  // owner seen then, and counts only if that owner is still the one in place afterwards.
  std::optional<SessionOwner> asked_about;
  bool asked_active = true;
  {
    std::lock_guard lock(state.state_lock);
    const auto view = read_view(state);
    if (session_matters(view) && session_is_active) asked_about = view.owner;
  }
  if (asked_about) asked_active = session_is_active(asked_about->session);

  std::lock_guard lock(state.state_lock);
  auto view = read_view(state);
  // Without a fresh answer about this very owner, their session counts as active: an owner is
  // never dropped on a guess.
  view.owner_session_active =
      !session_matters(view) || !asked_about || view.owner != asked_about || asked_active;
  const auto verdict = judge_ownership(requester, view);
  if (verdict.clear_owner) state.session_owner.reset();
  if (!verdict.admitted) return common::make_error("permissionDenied", "not the session owner");
  return {};
}

}  // namespace ovrim::service
