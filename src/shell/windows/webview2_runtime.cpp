/*
 * Produces a browser environment while the calling thread waits. It first looks for a loader
 * library beside the program and, if there is one, relies on it alone: a failure there is reported
 * and the installed runtime is not tried. Otherwise it finds the runtime through the registry and
 * the disk and loads its library directly. Both ways pass a start callback to the same waiting
 * function, which pumps messages until a completion handler has filled a shared outcome or the
 * time is up. Neither library is unloaded afterwards, because the environment's code lives in it.
 */
#include "shell/windows/webview2_runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/known_folders.hpp"

namespace ovrim::shell::windows_host {

namespace {

constexpr wchar_t kClientKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Relative to the version's folder. The search tests for this file and the creation step loads it,
// so both must use the same path.
constexpr wchar_t kBrowserLibrary[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr std::chrono::seconds kCreationWait{60};

using LoaderEntry = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder,
    webview2::ICoreWebView2EnvironmentOptions* options,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
// The runtime library's entry: whether to join a running browser of the same user data, the kind
// of runtime (0: an installed one), the user data folder, the options, the completion.
using RuntimeEntry = HRESULT(STDMETHODCALLTYPE*)(
    BOOL check_running_instance, int runtime_kind, PCWSTR user_data_folder, IUnknown* options,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The oldest runtime that has every interface this host calls (their first published version).
constexpr wchar_t kTargetBrowserVersion[] = L"86.0.616.0";

// Environment options: no extra browser arguments, the system's language, no single sign-on.
class EnvironmentOptions final : public ComObject<webview2::ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(webview2::kIidEnvironmentOptions) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_out(L"", value);
  }
  // The setters refuse because the object keeps no state: each getter answers from a constant.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(kTargetBrowserVersion, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

 private:
  // Being private, it rules out a local variable or a delete from outside, so the object lives on
  // the heap and ends through its reference count.
  ~EnvironmentOptions() override = default;
  // COM has the caller free a returned string with CoTaskMemFree, so each call must hand out a
  // fresh CoTaskMemAlloc copy. A pointer to the constant itself would make the caller free static
  // memory.
  static HRESULT copy_out(const wchar_t* text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text, bytes);
    return S_OK;
  }
};

// Gives nullopt when the key or value is missing, is not a string, or does not fit the buffer.
// `view` is merged into the flags of RegGetValueW, so it must be an RRF_SUBKEY_ flag or 0, not a
// KEY_WOW64_ one.
std::optional<std::wstring> registered_version(HKEY root, REGSAM view) {
  wchar_t buffer[64] = {};
  // In bytes, not characters: 128 for the 64 wide characters. RegGetValueW terminates the string
  // it returns, so the buffer can be read up to its null.
  DWORD size = sizeof buffer;
  const LSTATUS st =
      RegGetValueW(root, kClientKey, L"pv", RRF_RT_REG_SZ | view, nullptr, buffer, &size);
  if (st != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

std::wstring hex_code(HRESULT hr) {
  wchar_t text[16];
  // The cast keeps the bit pattern of a negative HRESULT: E_NOINTERFACE becomes "0x80004002", 10
  // characters plus the terminator.
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Cuts each wide character down to one char, which is right only for ASCII text such as the output
// of hex_code.
std::string narrow_ascii(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Adds the space before the code itself, so `what` ends in a colon without one, as in
// "WebView2Loader.dll has no entry: 0x80004002".
common::Error failure(std::string_view what, HRESULT hr) {
  return common::make_error("unavailable", std::string(what) + " " + narrow_ascii(hex_code(hr)));
}

// Calls `start` with a completion handler and pumps messages until the runtime answers.
common::Result<ComRef<webview2::ICoreWebView2Environment>> wait_for_environment(
    const std::function<
        HRESULT(webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>& start) {
  struct Outcome {
    bool done = false;
    HRESULT hr = E_FAIL;
    ComRef<webview2::ICoreWebView2Environment> environment;
  };
  // Shared with the handler rather than kept on the stack: after a timeout the runtime may still
  // call the handler, which then writes into memory it co-owns.
  auto outcome = std::make_shared<Outcome>();
  auto handler = make_handler<webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      webview2::kIidEnvironmentCompletedHandler,
      [outcome](HRESULT hr, webview2::ICoreWebView2Environment* created) {
        outcome->done = true;
        outcome->hr = hr;
        // The object handed over is asked for the interface, not assumed to be it.
        if (created != nullptr) {
          // A successful query takes a reference of its own, so the environment outlives this
          // callback. If the query fails, the pointer stays empty and is treated as a refusal
          // below.
          created->QueryInterface(webview2::kIidEnvironment,
                                  reinterpret_cast<void**>(outcome->environment.put()));
        }
        return S_OK;
      });
  const HRESULT started = start(handler.get());
  // A call that fails at once is reported without waiting for the handler.
  if (FAILED(started)) return failure("the browser environment could not be created:", started);
  const auto deadline = std::chrono::steady_clock::now() + kCreationWait;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
    // Wakes on new input or after 100 ms, so the deadline is tested even when no message comes.
    // The queue is then emptied completely, because this wait does not wake again for messages
    // already seen.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    // With no window filter this takes the messages of all windows of the thread, so their
    // procedures can run before this function returns.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Tests the flag and not the clock, so an answer that came in during the last pass still counts.
  if (!outcome->done)
    return common::make_error("timeout", "the browser environment did not answer");
  // A success code without a usable object also counts as a refusal.
  if (FAILED(outcome->hr) || !outcome->environment) {
    return failure("the browser environment was refused:", outcome->hr);
  }
  return std::move(outcome->environment);
}

std::filesystem::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A buffer that is too small is filled and its full size returned, so only a result below the
    // size is complete. The size doubles until then: 260, 520, 1040.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

}  // namespace

bool is_installed_version(std::wstring_view pv) { return !pv.empty() && pv != L"0.0.0.0"; }

std::optional<RuntimeLocation> find_installed_runtime() {
  struct Candidate {
    HKEY root;
    REGSAM view;
    std::optional<platform::KnownFolder> base;  // nullopt: the 32-bit program files folder
  };
  // The order sets the precedence. A candidate that fails at some step is skipped, so a stale
  // machine-wide entry does not hide a working one of the user.
  const Candidate candidates[] = {
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY, std::nullopt},
      {HKEY_CURRENT_USER, 0, platform::KnownFolder::kLocalAppData},
  };
  for (const auto& c : candidates) {
    const auto version = registered_version(c.root, c.view);
    if (!version || !is_installed_version(*version)) continue;
    std::filesystem::path base;
    if (c.base) {
      auto folder = platform::known_folder_path(*c.base);
      if (!folder) continue;
      base = *folder;
    } else {
      wchar_t x86[MAX_PATH] = {};
      const DWORD n = GetEnvironmentVariableW(L"ProgramFiles(x86)", x86, MAX_PATH);
      // 0 means the variable is not set or is empty. A value that does not fit returns the size
      // needed and leaves no usable text, hence the upper check.
      if (n == 0 || n >= MAX_PATH) continue;
      base = x86;
    }
    const auto folder = base / L"Microsoft" / L"EdgeWebView" / L"Application" / *version;
    std::error_code ec;
    // The registration alone is not enough; the library must be on disk. The error_code overload
    // turns a file system error into "not found" instead of an exception.
    if (std::filesystem::is_regular_file(folder / kBrowserLibrary, ec)) {
      return RuntimeLocation{folder, *version};
    }
  }
  return std::nullopt;
}

common::Result<ComRef<webview2::ICoreWebView2Environment>> create_browser_environment(
    const std::filesystem::path& user_data_folder) {
  // Kept in a local because the entries receive a raw pointer to its characters.
  const std::wstring data = user_data_folder.wstring();
  const auto options =
      ComRef<webview2::ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
  // A loader shipped beside the program does its own discovery.
  const auto loader_path = program_folder() / L"WebView2Loader.dll";
  std::error_code ec;
  if (std::filesystem::is_regular_file(loader_path, ec)) {
    // The altered search path makes the library's own dependencies resolve from its folder instead
    // of the program's.
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr)
      return failure("WebView2Loader.dll could not be loaded:", HRESULT_FROM_WIN32(GetLastError()));
    auto entry = reinterpret_cast<LoaderEntry>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (entry == nullptr) return failure("WebView2Loader.dll has no entry:", E_NOINTERFACE);
    // Capturing by reference works because the callback is called once, before
    // wait_for_environment returns. The null browser folder tells the loader to look for an
    // installed runtime.
    return wait_for_environment(
        [&](auto* done) { return entry(nullptr, data.c_str(), options.get(), done); });
  }
  const auto runtime = find_installed_runtime();
  if (!runtime) return common::make_error("unavailable", std::string(kNoRuntime));
  const auto library = runtime->folder / kBrowserLibrary;
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return failure("the WebView2 runtime could not be loaded:", HRESULT_FROM_WIN32(GetLastError()));
  }
  auto entry = reinterpret_cast<RuntimeEntry>(reinterpret_cast<void*>(
      GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (entry == nullptr) return failure("the WebView2 runtime has no entry:", E_NOINTERFACE);
  return wait_for_environment(
      [&](auto* done) { return entry(TRUE, 0, data.c_str(), options.get(), done); });
}

}  // namespace ovrim::shell::windows_host
