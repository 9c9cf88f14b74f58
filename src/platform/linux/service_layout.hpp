#pragma once
// The one description of the Linux stand-in service manager's files, shared by the service's side
// (service_control_linux.cpp) and the manager's side (service_manager_linux.cpp):
//
//   $OVRIM_ROOT/services/<name>/config.json      the registration, written by the manager
//   $OVRIM_ROOT/services/<name>/status           "<STATE> <pid> <win32ExitCode> <checkpoint>
//                                                <waitHintMs>\n", replaced atomically
//   $OVRIM_ROOT/services/<name>/delete-pending   present while a deleted service still runs
//   $OVRIM_ROOT/services/<name>/status.lock      locked by the process that reports the status

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_control.hpp"

namespace ovrim::platform::linux_impl {

inline constexpr std::string_view kServiceConfigFile = "config.json";
inline constexpr std::string_view kServiceStatusFile = "status";
// Held by the one process that reports the service's status.
inline constexpr std::string_view kServiceStatusLockFile = "status.lock";
inline constexpr std::string_view kServiceDeletePendingFile = "delete-pending";

// $OVRIM_ROOT, or nothing when the variable is unset or empty.
std::optional<std::filesystem::path> machine_root();

// $OVRIM_ROOT/services, or nothing when OVRIM_ROOT is unset or empty.
std::optional<std::filesystem::path> services_root();

// A service name usable as one folder name: 1 to 256 letters, digits, '-', '_' or '.', and not
// "." or "..".
bool is_valid_service_name(std::string_view name);

// The folder of the service `name` (a valid name) below `services`.
std::filesystem::path service_folder(const std::filesystem::path& services, std::string_view name);

struct StatusLine {
  ServiceRunState state = ServiceRunState::kStopped;
  std::uint32_t pid = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

// The line with its line feed.
std::string format_status_line(const StatusLine& line);

// A line as `format_status_line` writes it (the line feed may be missing); nothing for any other
// text: an unknown state word, a number out of range, signs, extra blanks or fields.
std::optional<StatusLine> parse_status_line(std::string_view text);

}  // namespace ovrim::platform::linux_impl
