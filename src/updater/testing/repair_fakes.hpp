#pragma once
// The worker's machine root with a service manager in memory, for the tests of reconciliation and
// of the repair verbs (Linux builds).
#ifndef _WIN32
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/cli/fake_service_manager.hpp"
#include "updater/testing/worker_fakes.hpp"
#include "updater/update_repair.hpp"

namespace ovrim::updater::testing {

inline constexpr std::string_view kRepairUuid = "0b8f2f4e-3c1a-4d8e-9f00-112233445566";

class RepairMachine {
 public:
  // The repair operations on this root and manager; diagnostic lines are kept in `lines`.
  RepairDeps deps() {
    RepairDeps deps;
    deps.open_manager = machine.opener();
    deps.install_dir = [this]() -> common::Result<std::filesystem::path> { return root.install(); };
    deps.validate_service_install = []() -> common::Status { return {}; };
    deps.print_line = [this](std::string_view line) { lines.emplace_back(line); };
    deps.new_uuid = [] { return std::string(kRepairUuid); };
    deps.files = root.deps();
    return complete_repair_deps(deps);
  }
  // The worker's registration, answering every status query with `state`.
  void register_worker(std::uint32_t state) {
    auto& service = machine.services["OvrimVPNUpdater"];
    service.registration = {updater_command_line(root.update() / "worker.exe"), "d",
                            platform::ServiceStartType::kAuto};
    service.statuses = {platform::ServiceProcessStatus{state, 0, 0, 0}};
  }

  WorkerRoot root;
  std::shared_ptr<UpdateState> state = root.make_state();
  service::testing::FakeMachine machine;
  std::vector<std::string> lines;
};

}  // namespace ovrim::updater::testing
#endif
