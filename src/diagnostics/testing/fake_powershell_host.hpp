#pragma once
// The runner's host pointed at the test tree's stand-in for powershell.exe, and helpers for
// comparing its records.

#include <chrono>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "diagnostics/json_forms.hpp"
#include "diagnostics/powershell_runner.hpp"

namespace ovrim::diagnostics::testing {

inline std::filesystem::path fake_powershell_path() {
  std::string path = OVRIM_FAKE_POWERSHELL;
#ifdef _WIN32
  // The build tree is a Unix path; Wine shows the root file system as drive Z.
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
#endif
  return std::filesystem::path(path);
}

inline PowerShellHost fake_host() {
  PowerShellHost host = system_powershell_host();
  host.program = fake_powershell_path();
  // The reader thread of a finished child may be scheduled late when every core is busy.
  host.output_wait = std::chrono::seconds(30);
  return host;
}

// The record without its duration, which varies from run to run.
inline std::string without_duration(common::json::Value record) {
  auto& members = record.as_object();
  std::erase_if(members,
                [](const common::json::Member& m) { return m.key_view() == "durationMs"; });
  return compact_json(record);
}

// A clock that moves only when the runner pauses between two polls.
struct SteppedHost {
  common::ManualClock clock{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  PowerShellHost host = fake_host();
  int polls = 0;
  explicit SteppedHost(std::chrono::milliseconds step) {
    host.clock = &clock;
    host.pause = [this, step](std::chrono::milliseconds) {
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock.advance(step);
    };
  }
};

}  // namespace ovrim::diagnostics::testing
