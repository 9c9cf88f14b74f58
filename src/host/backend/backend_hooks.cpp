/*
 * Fills an empty effective_policy seam with effective_site_lists and leaves the other seams as
 * given.
 */
#include "host/backend/backend_hooks.hpp"

#include "host/backend/site_lists.hpp"

namespace ovrim::host {

HostHooks with_backend_hooks(HostHooks hooks) {
  if (!hooks.effective_policy) hooks.effective_policy = effective_site_lists;
  return hooks;
}

}  // namespace ovrim::host
