/*
 * Installs a host hook that runs the network-conflict scan and moves each item into a host
 * finding; it returns a successful result even when nothing was found.
 */
#include "features/conflict_hook.hpp"

#include "features/conflict_scan.hpp"

namespace ovrim::features {

void install_conflict_scan(host::HostHooks& hooks) {
  hooks.scan_network_conflicts = [] {
    std::vector<host::ConflictFinding> findings;
    for (auto& item : scan_network_conflicts()) {
      findings.push_back(
          {std::move(item.name), std::move(item.process), item.pid, std::move(item.evidence)});
    }
    return common::Result<std::vector<host::ConflictFinding>>(std::move(findings));
  };
}

}  // namespace ovrim::features
