// The user's proxy settings as stored in the registry and the idle clock, read through the
// system (run under Wine in CI). The values are written to this prefix's own user hive and put
// back afterwards.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/user_activity.hpp"

namespace ovrim::platform {
namespace {

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class InternetSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL"}) {
      RegDeleteValueW(key_, name);
    }
  }
  void TearDown() override {
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL"}) {
      RegDeleteValueW(key_, name);
    }
    RegCloseKey(key_);
  }
  void dword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
  }
  // The bytes as given, NULs included.
  void text(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(InternetSettingsTest, TheServerIsReadOnlyWhileTheProxyIsEnabled) {
  text(L"ProxyServer", std::wstring(L"proxy:8080\0", 11));
  EXPECT_FALSE(read_internet_settings().proxy_server.has_value());
  dword(L"ProxyEnable", 0);
  auto settings = read_internet_settings();
  EXPECT_EQ(settings.proxy_enable, 0u);
  EXPECT_FALSE(settings.proxy_server.has_value());
  dword(L"ProxyEnable", 1);
  settings = read_internet_settings();
  EXPECT_EQ(settings.proxy_enable, 1u);
  EXPECT_EQ(settings.proxy_server, "proxy:8080");
}

TEST_F(InternetSettingsTest, TextsStopAtTheirFirstNulAndOtherTypesCountAsAbsent) {
  text(L"AutoConfigURL", std::wstring(L"http://wpad/p.pac\0junk", 22), REG_EXPAND_SZ);
  EXPECT_EQ(read_internet_settings().auto_config_url, "http://wpad/p.pac");
  dword(L"AutoConfigURL", 7);
  EXPECT_FALSE(read_internet_settings().auto_config_url.has_value());
  // One byte is below the smallest readable text; 8192 bytes is the largest.
  ASSERT_EQ(
      RegSetValueExW(key_, L"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 1),
      ERROR_SUCCESS);
  EXPECT_FALSE(read_internet_settings().auto_config_url.has_value());
  text(L"AutoConfigURL", std::wstring(4095, L'a') + L'\0');
  EXPECT_EQ(read_internet_settings().auto_config_url, std::string(4095, 'a'));
  text(L"AutoConfigURL", std::wstring(4096, L'a') + L'\0');
  EXPECT_FALSE(read_internet_settings().auto_config_url.has_value());
}

TEST(IdleClock, TheSystemGivesSecondsSinceTheLastInput) {
  const auto idle = idle_seconds();
  ASSERT_TRUE(idle.has_value());
  EXPECT_LT(*idle, 50u * 24 * 3600);  // within the tick counter's range
}

}  // namespace
}  // namespace ovrim::platform
