/*
 * Each collector looks up its embedded script by name, passes it with the caller's host to
 * run_powershell and returns the JSON result. Two of them do more: the proxy collector edits the
 * result in place before returning it, and the modules collector first builds a script text with
 * the current process id filled in. No state is kept between calls.
 */
#include "diagnostics/collector_scripts.hpp"

#include "diagnostics/json_members.hpp"
#include "diagnostics/proxy_sanitiser.hpp"
#include "platform/process_info.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;

// Generated from the script files at build time.
std::string_view embedded_collector_script(std::string_view name);

std::string_view collector_script(std::string_view name) { return embedded_collector_script(name); }

std::string modules_script(std::uint32_t pid) {
  constexpr std::string_view kPlaceholder = "COLLECTOR_PID";
  const std::string_view script = collector_script("modules");
  const std::string id = std::to_string(pid);
  std::string out;
  std::size_t from = 0;
  // With pid 42, "a COLLECTOR_PID b" becomes "a 42 b". The search resumes behind each placeholder
  // in the source script, so from marks the first character not yet copied.
  for (std::size_t at = script.find(kPlaceholder); at != std::string_view::npos;
       at = script.find(kPlaceholder, from)) {
    out.append(script.substr(from, at - from)).append(id);
    from = at + kPlaceholder.size();
  }
  // Copies the tail after the last placeholder, or the whole script if there was none.
  out.append(script.substr(from));
  return out;
}

json::Value collect_dns(const PowerShellHost& host) {
  return run_powershell(host, collector_script("dns"));
}

json::Value collect_proxy(const PowerShellHost& host) {
  json::Value result = run_powershell(host, collector_script("proxy"));
  // A result without an object under "data" passes through unchanged.
  json::Value* data = result.is_object() ? find_member(result, "data") : nullptr;
  if (data != nullptr && data->is_object()) sanitise_proxy_data(*data);
  return result;
}

json::Value collect_network_extensions(const PowerShellHost& host) {
  return run_powershell(host, collector_script("networkExtensions"));
}

json::Value collect_environment(const PowerShellHost& host) {
  return run_powershell(host, collector_script("environment"));
}

json::Value collect_service(const PowerShellHost& host) {
  return run_powershell(host, collector_script("service"));
}

json::Value collect_os_incidents(const PowerShellHost& host) {
  return run_powershell(host, collector_script("os-incidents"));
}

json::Value collect_modules(const PowerShellHost& host) {
  return run_powershell(host, modules_script(platform::current_process_id()));
}

json::Value collect_service_events(const PowerShellHost& host) {
  return run_powershell(host, collector_script("service-events"));
}

}  // namespace ovrim::diagnostics
