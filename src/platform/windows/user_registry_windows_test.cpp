// The user registry seam on the real registry, in a scratch key of its own that the test deletes.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/uuid.hpp"
#include "platform/user_registry.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {
namespace {

// The constructor only composes a name; the key comes into being with the first write below it.
// The random UUID keeps runs that overlap from sharing a key. The destructor removes the whole
// subtree and ignores the result, so a test that wrote nothing still ends cleanly.
class ScratchKey {
 public:
  ScratchKey()
      : name_("Software\\OvrimVPN\\Tests\\" + common::format_uuid(common::new_uuid_v4())) {}
  ~ScratchKey() { RegDeleteTreeW(HKEY_CURRENT_USER, windows_impl::to_wide(name_).c_str()); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST(UserRegistryWindows, ExpandableTextRoundTripsUnexpanded) {
  ScratchKey key;
  // Neither the key nor the value exists yet, and that counts as a successful call holding an
  // empty optional, not as a failure.
  auto missing = user_registry_value_size(key.name(), "Path");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::u16string text = u"C:\\a;%USERPROFILE%\\bin";
  std::u16string units = text;
  // The terminator is part of the stored data: 22 characters and the null make 23 units, so the
  // size expected below is 46 bytes.
  units.push_back(u'\0');
  ASSERT_TRUE(write_user_registry_string(key.name(), "Path", kRegExpandSz, units));
  auto size = user_registry_value_size(key.name(), "Path");
  ASSERT_TRUE(size && size->has_value());
  EXPECT_EQ(**size, units.size() * 2);
  auto bytes = read_user_registry_value(key.name(), "Path", **size);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), units.size() * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes->data()), units.size()), units);
  // A limit one unit below the stored size, 44 bytes against 46, is refused instead of giving
  // truncated text.
  EXPECT_FALSE(read_user_registry_value(key.name(), "Path", **size - 2));

  DWORD type = 0;
  // Asks Windows directly for the type alone. RRF_NOEXPAND stops the call from expanding the
  // value, so the stored type is what comes back.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, windows_impl::to_wide(key.name()).c_str(), L"Path",
                         RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
}

// A plain text value (the login Run entry's kind) is stored as REG_SZ, and removing it twice
// succeeds both times.
TEST(UserRegistryWindows, PlainTextIsWrittenAndRemoved) {
  ScratchKey key;
  std::u16string units = u"\"C:\\Program Files\\OvrimVPN\\ardenix.exe\" --background";
  units.push_back(u'\0');
  ASSERT_TRUE(write_user_registry_string(key.name(), "Run", kRegSz, units));
  DWORD type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, windows_impl::to_wide(key.name()).c_str(), L"Run",
                         RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_TRUE(delete_user_registry_value(key.name(), "Run"));
  auto gone = user_registry_value_size(key.name(), "Run");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(delete_user_registry_value(key.name(), "Run"));
  // A key that does not exist counts as already removed too.
  EXPECT_TRUE(delete_user_registry_value(key.name() + "\\Missing", "Run"));
  EXPECT_FALSE(write_user_registry_string(key.name(), "Run", REG_DWORD, units));
}

TEST(UserRegistryWindows, OtherValueTypesAreRefused) {
  ScratchKey key;
  const DWORD number = 7;
  // Written through the Win32 call because write_user_registry_string refuses REG_DWORD.
  // RegSetKeyValueW also creates the scratch key.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, windows_impl::to_wide(key.name()).c_str(), L"N",
                            REG_DWORD, &number, sizeof number),
            ERROR_SUCCESS);
  auto size = user_registry_value_size(key.name(), "N");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.code(), "storageUnavailable");
}

}  // namespace
}  // namespace ovrim::platform
