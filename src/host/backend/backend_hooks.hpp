#pragma once
// The host's seams that this room fills for the app.

#include "host/core/host.hpp"

namespace ovrim::host {

// `hooks` with the routing policy taken from the effective site lists (the user's lists merged
// with the recommended catalogue), unless a policy seam is given already.
HostHooks with_backend_hooks(HostHooks hooks);

}  // namespace ovrim::host
