// The rule for an existing user-private folder, on hand-built descriptors, and the folder itself
// as the system (or Wine) makes it.
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_folder.hpp"
#include "platform/user_private_dir.hpp"
#include "platform/windows/user_private_acl.hpp"

namespace ovrim::platform {
namespace {

// The user every case is judged against; the foreign SID in the cases below differs only in its
// last number, 1002.
constexpr wchar_t kUser[] = L"S-1-5-21-1-2-3-1001";

// Parses the text into a real descriptor and applies the rule to its owner and DACL, with kUser as
// the user.
bool acceptable(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr))
      << "bad test descriptor";
  PSID user = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(kUser, &user));
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  // A descriptor without a DACL is passed on as null, which the rule refuses. Owner and DACL point
  // into the descriptor, so it is freed only after the check.
  const bool ok =
      windows_impl::user_private_security_is_acceptable(owner, present ? dacl : nullptr, user);
  LocalFree(user);
  LocalFree(descriptor);
  return ok;
}

TEST(UserPrivateAcl, TheDescriptorOfANewFolder) {
  EXPECT_EQ(windows_impl::user_private_folder_sddl(kUser),
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
}

// The accepted cases include a deny entry for Everyone (WD), which grants nothing, and an
// inherit-only one, which does not apply to the folder itself. The refused ones each change one
// thing: read access for Everyone, access for Users (BU) or another user in place of the user, or
// a foreign owner.
TEST(UserPrivateAcl, AcceptsOnlyFoldersThatAdmitNoOneElse) {
  const std::wstring user(kUser);
  struct Case {
    std::wstring sddl;
    bool accepted;
  };
  const Case cases[] = {
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")", true},
      // The profile's inherited list (the launcher's folder) admits only the same accounts.
      {L"O:" + user + L"D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" + user + L")", true},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")", true},
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")(D;;FA;;;WD)", true},
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;WD)(A;OICI;FA;;;" + user + L")", true},
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)(A;OICI;FA;;;" + user + L")", false},
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", false},
      {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1002)", false},
      {L"O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")", false},
  };
  for (const auto& c : cases) {
    // The SDDL is plain ASCII, so copying it unit by unit into a narrow string keeps the failure
    // message readable.
    EXPECT_EQ(acceptable(c.sddl), c.accepted) << std::string(c.sddl.begin(), c.sddl.end());
  }
  // A null access list admits everyone.
  PSID user_sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(kUser, &user_sid));
  // The owner is acceptable here, so only the missing list can cause the refusal.
  EXPECT_FALSE(windows_impl::user_private_security_is_acceptable(user_sid, nullptr, user_sid));
  LocalFree(user_sid);
}

TEST(UserPrivateDirWindows, CreatesTheFolderAndRefusesAFileInItsPlace) {
  testing::TempFolder base;
  const auto folder = base.path() / "OvrimVPN";
  ASSERT_TRUE(create_user_private_directory(folder).ok());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The second call meets the folder made by the first and must accept the access list that one
  // gave it.
  EXPECT_TRUE(create_user_private_directory(folder).ok()) << "an existing private folder";
  const auto file = base.path() / "plain-file";
  std::ofstream(file) << "x";
  // A file at the path must give an error and not pass for an existing folder.
  const auto status = create_user_private_directory(file);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.code(), "permissionDenied");
}

}  // namespace
}  // namespace ovrim::platform
