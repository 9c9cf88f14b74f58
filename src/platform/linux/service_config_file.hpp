#pragma once
// The registration file of the Linux stand-in service manager, config.json:
//   {"binaryPath":text,"arguments":[text...],"displayName":text,"description":text,
//    "startType":"auto"|"demand"|"disabled","account":text,
//    "failureActions":{"resetPeriodSeconds":n,"actions":[{"type":"none"|"restart","delayMs":n}...],
//                      "nonCrashFailures":bool}}

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

namespace ovrim::platform::linux_impl {

struct StoredServiceConfig {
  std::string binary_path;
  std::vector<std::string> arguments;
  std::string display_name;
  std::string description;
  ServiceStartType start_type = ServiceStartType::kDemand;
  std::string account = "LocalSystem";
  ServiceFailureActions failure_actions;
  bool non_crash_failures = false;
};

std::string format_service_config(const StoredServiceConfig& config);

// Nothing when the text is not a registration as written above.
std::optional<StoredServiceConfig> parse_service_config(std::string_view text);

// Reads and parses the file; nothing when it is missing or unreadable.
std::optional<StoredServiceConfig> read_service_config(const std::filesystem::path& file);

// Replaces the file atomically; false on failure.
bool write_service_config(const std::filesystem::path& file, const StoredServiceConfig& config);

}  // namespace ovrim::platform::linux_impl
