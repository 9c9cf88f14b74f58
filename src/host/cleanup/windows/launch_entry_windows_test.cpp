// The launch-at-login entry's removal against the user's real Run key: the product's value goes,
// every other value stays, and a value that is not there counts as removed. A value the user had
// before the test is put back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/cleanup/uninstall_cleanup.hpp"

namespace ovrim::host {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKey {
 public:
  RunKey() {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    saved_ = get(L"OvrimVPN");
  }
  ~RunKey() {
    if (saved_) set(L"OvrimVPN", *saved_);
    RegCloseKey(key_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;

  void set(const wchar_t* name, const std::wstring& text) {
    EXPECT_EQ(RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::optional<std::wstring> get(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buffer, size / sizeof(wchar_t) - 1);
  }
  void remove(const wchar_t* name) { RegDeleteValueW(key_, name); }

 private:
  HKEY key_ = nullptr;
  std::optional<std::wstring> saved_;
};

TEST(LaunchEntry, RemovesOnlyTheProductsValueAndAMissingOneCountsAsRemoved) {
  RunKey run;
  run.set(L"OvrimVPN", L"\"C:\\Program Files\\OvrimVPN\\ardenix.exe\" --background");
  run.set(L"OvrimVPN-test-neighbour", L"neighbour.exe");

  EXPECT_TRUE(remove_launch_at_login_entry().ok());
  EXPECT_EQ(run.get(L"OvrimVPN"), std::nullopt);
  EXPECT_EQ(run.get(L"OvrimVPN-test-neighbour"), L"neighbour.exe");
  EXPECT_TRUE(remove_launch_at_login_entry().ok());

  run.remove(L"OvrimVPN-test-neighbour");
}

}  // namespace
}  // namespace ovrim::host
