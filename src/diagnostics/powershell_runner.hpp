#pragma once
// Running one collector script in Windows PowerShell: the script is wrapped so that any error
// becomes one small JSON object, the run is bounded by time (and by the calling thread's
// collection deadline) and its output by size, and the outcome becomes a collector result
// ({"status", "reason", "commandStarted", "exitCode", "durationMs", "osCode", "errorCategory",
// "data"}). Every outcome is a record; nothing here fails.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/collection_deadline.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxCollectorOutputBytes = 262144;
inline constexpr std::chrono::milliseconds kCommandTimeout{10000};
inline constexpr std::chrono::milliseconds kDeadlineMargin{750};
inline constexpr std::chrono::milliseconds kCommandPollInterval{20};
inline constexpr std::chrono::milliseconds kOutputWait{500};
inline constexpr std::uint32_t kTerminatedExitCode = 1;
inline constexpr std::int64_t kPermissionDeniedCategory = 18;

inline constexpr std::string_view kCommandPrefix =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); try {";
inline constexpr std::string_view kCommandSuffix =
    "} catch { @{collectorError=$true;errorCategory=[int]$_.CategoryInfo.Category;"
    "osCode=$_.Exception.HResult} | ConvertTo-Json -Compress; exit 1 }";

// Prefix, space, script, space, suffix.
std::string powershell_command_text(std::string_view script);
// "-NoLogo", "-NoProfile", "-NonInteractive", "-Command" and the command text, each one argument.
std::vector<std::string> powershell_arguments(std::string_view script);

// 10 s without a deadline; otherwise the time left before the deadline less 750 ms, capped at
// 10 s, and zero when less than that margin is left.
std::chrono::milliseconds command_timeout(std::optional<MonotonicTime> deadline, MonotonicTime now);

// What the runner uses besides the script; tests substitute the program and the clock.
struct PowerShellHost {
  std::filesystem::path program;
  const common::Clock* clock = &common::SystemClock::instance();
  // Waits between two polls of the process.
  std::function<void(std::chrono::milliseconds)> pause;
  // How long the output may trail the process's end before the read counts as failed. Tests on a
  // loaded machine give the reader thread more room; the outcome they check is the same.
  std::chrono::milliseconds output_wait = kOutputWait;
};

PowerShellHost system_powershell_host();

common::json::Value run_powershell(std::string_view script);
common::json::Value run_powershell(const PowerShellHost& host, std::string_view script);

// Turns the text under "data" of a finished run into the document it holds (byte-order marks
// skipped), a script's error object into the reason "powershellException", and a document that
// says it was "bounded" into the status "truncated".
void interpret_collector_output(common::json::Value& record);

}  // namespace ovrim::diagnostics
