#pragma once
// Rewrites the three rule files of a running routing core after the user changed the policy.

#include "common/result.hpp"
#include "connection/rules/running_core.hpp"
#include "pipe/records.hpp"

namespace ovrim::connection {

// "busy" when the routing core has exited (no file is touched); "permissionDenied" when the
// routing folder is not protected; "invalidConfiguration" when the site, host or application list
// is refused; "storageUnavailable" when a file cannot be replaced. All three texts are built and
// checked before the first file is written, so a refused policy leaves every file as it was; a
// file that cannot be replaced ends the call, and the files before it stay written. Unchanged
// files are left untouched, so the routing core reloads only what changed.
common::Status write_rule_files(RunningCore& core, const pipe::RoutingPolicy& policy);

}  // namespace ovrim::connection
