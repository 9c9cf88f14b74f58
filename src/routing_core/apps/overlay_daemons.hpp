#pragma once
// The rule set tagged "overlay-daemons": flows of mesh and overlay VPN daemons running from their
// installed locations keep the physical network instead of being tunnelled a second time.
//
// The list of daemons is built in. A probe every 5 s tells whether one of them is installed and
// running; while none is, matching costs one atomic read. A flow matches when its process or a
// live ancestor runs one of the installed images and that image can only have been put there by
// an administrator: the file and the folders it lies in (below the drive's top-level folder) are
// protected. An image in a folder that ordinary users can write to could be anyone's program, and
// matching it would hand that program a path outside the tunnel and the kill switch.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "engine/core/rule_set.hpp"
#include "platform/attribution/process_tables.hpp"
#include "routing_core/apps/app_system.hpp"
#include "routing_core/apps/process_decisions.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kOverlayDaemonsTag = "overlay-daemons";
inline constexpr std::chrono::seconds kOverlayProbeInterval{5};

inline constexpr std::array<std::string_view, 11> kOverlayDaemonPaths = {
    "c:\\program files\\tailscale\\tailscaled.exe",
    "c:\\program files\\tailscale\\tailscale.exe",
    "c:\\program files (x86)\\tailscale\\tailscaled.exe",
    "c:\\program files (x86)\\tailscale\\tailscale.exe",
    "c:\\programdata\\zerotier\\one\\zerotier-one_x64.exe",
    "c:\\programdata\\zerotier\\one\\zerotier-one_x86.exe",
    "c:\\program files\\zerotier\\one\\zerotier-one_x64.exe",
    "c:\\program files (x86)\\zerotier\\one\\zerotier-one_x64.exe",
    "c:\\program files\\wireguard\\wireguard.exe",
    "c:\\program files (x86)\\wireguard\\wireguard.exe",
    "c:\\program files\\nebula\\nebula.exe",
};

inline constexpr std::array<std::string_view, 6> kOverlayDaemonNames = {
    "tailscaled.exe",       "tailscale.exe", "zerotier-one_x64.exe",
    "zerotier-one_x86.exe", "wireguard.exe", "nebula.exe",
};

// The path, with backslashes and in lower case, is one of the 11 installed daemon paths.
bool overlay_path_matches(std::string_view path);
// One of the six daemon image names runs; true when the process list cannot be read.
bool overlay_running(platform::attribution::ProcessTables& tables);
// A daemon is installed (the process list is read only then) and running.
bool default_overlay_probe(platform::attribution::ProcessTables& tables);

class OverlayDaemons final : public engine::RuleSet {
 public:
  using Probe = std::function<bool()>;
  // Whether an image path may be trusted (its file and folders are protected).
  using TrustCheck = std::function<bool(const std::string& path)>;

  // Runs the probe once to set the first answer.
  OverlayDaemons(std::string tag, std::shared_ptr<AppSystem> system, const common::Clock& clock,
                 Probe probe, TrustCheck trusted,
                 std::chrono::milliseconds interval = kOverlayProbeInterval);
  ~OverlayDaemons() override;

  const std::string& tag() const override { return tag_; }
  bool match(engine::FlowMetadata& flow) override;
  // Inactive, it decides at once; active, a match looks up the socket's owning process.
  bool match_may_block() const override { return active_.load(); }
  engine::RuleSetMetadata metadata() const override { return {}; }
  // Starts the probe task (once); the first probe after creation's comes one interval later.
  engine::Status start() override;
  // Stops the probe task (once) and waits for it.
  engine::Status close() override;
  CallbackId register_update_callback(UpdateCallback) override { return 0; }
  void remove_update_callback(CallbackId) override {}

  bool active() const { return active_.load(); }
  const ProcessDecisions& decisions() const { return decisions_; }

 private:
  void run_probes();

  std::string tag_;
  std::shared_ptr<AppSystem> system_;
  const common::Clock& clock_;
  Probe probe_;
  TrustCheck trusted_;
  std::chrono::milliseconds interval_;
  std::atomic<bool> active_{false};
  ProcessDecisions decisions_;
  std::once_flag start_once_;
  std::once_flag close_once_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread task_;
};

// Builds the set over the system's tables: the default probe, and trust only in protected images.
std::shared_ptr<OverlayDaemons> new_overlay_daemons(std::string tag,
                                                    std::shared_ptr<AppSystem> system,
                                                    const common::Clock& clock);

}  // namespace ovrim::routing_core
