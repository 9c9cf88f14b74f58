#pragma once
// Finding an installed WebView2 runtime and creating its browser environment, without the SDK's
// loader library.
//
// The runtime's installer registers its version as the value "pv" of the client key
// {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} under EdgeUpdate: machine-wide (the 32-bit registry view
// on 64-bit Windows) or for the user. A version that is empty or "0.0.0.0" means "not installed".
// The version's folder lies below "Microsoft\EdgeWebView\Application" of the 32-bit program files
// folder (machine-wide) or of the user's local application data, and holds the browser library
// "EBWebView\x64\EmbeddedBrowserWebView.dll".
//
// An environment is made by the documented loader entry CreateCoreWebView2EnvironmentWithOptions
// of a WebView2Loader.dll shipped beside the program when there is one, else by the runtime's own
// library entry that the loader calls.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/windows/com_ref.hpp"
#include "shell/windows/webview2_api.hpp"

namespace ovrim::shell::windows_host {

// The failure detail when no runtime is installed.
inline constexpr std::string_view kNoRuntime = "no WebView2 runtime is installed";

// True for a registered version that names an installed runtime.
bool is_installed_version(std::wstring_view pv);

struct RuntimeLocation {
  std::filesystem::path folder;  // the version's folder
  std::wstring version;
};

// The installed runtime, machine-wide first, then the user's; nullopt when none is found whose
// browser library exists.
std::optional<RuntimeLocation> find_installed_runtime();

// Creates the browser environment with its user data in `user_data_folder`, waiting for the
// runtime's answer while pumping this thread's messages (at most 60 s). Failures: "unavailable"
// with kNoRuntime when no runtime is installed; "unavailable" with the system's code when the
// runtime cannot be loaded or refuses.
common::Result<ComRef<webview2::ICoreWebView2Environment>> create_browser_environment(
    const std::filesystem::path& user_data_folder);

}  // namespace ovrim::shell::windows_host
