#pragma once
// The host's conflict-scan hook, answered by this machine's network-conflict scan.

#include "host/core/host.hpp"

namespace ovrim::features {

void install_conflict_scan(host::HostHooks& hooks);

}  // namespace ovrim::features
