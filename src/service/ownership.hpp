#pragma once
// One user and Windows session hold the connection; the rule that keeps others out.

#include <functional>
#include <optional>

#include "common/result.hpp"
#include "service/caller_check.hpp"
#include "service/service_state.hpp"

namespace ovrim::service {

// Present, same owner text byte for byte, same session.
bool is_session_owner(const Requester& requester, const std::optional<SessionOwner>& owner);
// Absent, or the requester as above.
bool owner_admits(const Requester& requester, const std::optional<SessionOwner>& owner);

// What the rule looks at, read under the state lock.
struct OwnershipView {
  std::optional<SessionOwner> owner;
  bool disconnected = false;  // phase "disconnected" and not connected
  bool protection_armed = false;
  bool owner_session_active = false;
};

struct OwnershipVerdict {
  bool clear_owner = false;
  bool admitted = false;
};

// The rule itself: an owner whom nothing holds any more (disconnected, protection not armed,
// their Windows session ended) is let go; then only the owner, or anyone when none is left, is
// admitted.
OwnershipVerdict judge_ownership(const Requester& requester, const OwnershipView& view);

// Applies the rule to the state under its lock: "permissionDenied" for a refused requester.
// `session_is_active` is asked only about the owner's session, and only when it matters.
common::Status apply_ownership_rule(ServiceState& state, const Requester& requester,
                                    const std::function<bool(std::uint32_t)>& session_is_active);

}  // namespace ovrim::service
