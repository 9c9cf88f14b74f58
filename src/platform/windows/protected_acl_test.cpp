// The owner and access-list walk on descriptors built from SDDL text.
#include "platform/windows/protected_acl.hpp"

#include <sddl.h>

#include <gtest/gtest.h>

namespace ovrim::platform {
namespace {

// Builds the descriptor, runs the walk, releases the descriptor.
bool protected_by_sddl(const wchar_t* sddl) {
  // Stays null when the conversion fails, which the check below relies on.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr))
      << GetLastError() << " for " << std::wstring_view(sddl).size();
  // EXPECT_TRUE records a failure but carries on, so a null descriptor has to be stopped here. The
  // false returned also matches the rows that expect refusal; for those only the recorded failure
  // shows that the text did not convert.
  if (descriptor == nullptr) return false;
  const bool result = security_descriptor_is_protected(descriptor);
  LocalFree(descriptor);
  return result;
}

TEST(ProtectedAcl, WalkTable) {
  struct Case {
    const wchar_t* sddl;
    bool accepted;
    const char* why;
  };
  // A grant to a foreign account counts only through the bits it shares with kWriteCapableRights,
  // 0x500D0116. 0x120089 shares none and passes, as does 0x40, while 0x4 shares bit 0x4 and is
  // refused. WD means write-DAC in the rights field but Everyone in the trustee field.
  const Case cases[] = {
      {kProtectedFolderSddl, true, "the folder descriptor itself"},
      {L"O:SYD:P(A;;FA;;;SY)", true, "owner SYSTEM"},
      {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, "owner Users"},
      {L"O:S-1-5-21-1-2-3-1000D:P(A;;FA;;;SY)", false, "owner an ordinary account"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120089;;;BU)", true, "read-only grant to Users"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;FW;;;BU)", false, "write grant to Users"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;0x4;;;AU)", false, "append grant to Authenticated Users"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;GA;;;WD)", false, "generic all to Everyone"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;WD;;;BU)", false, "write-DAC to Users"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;SD;;;BU)", false, "delete to Users"},
      {L"O:BAD:P(A;;FA;;;SY)(D;;FA;;;BU)", true, "a deny entry is skipped"},
      {L"O:BAD:P(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", true, "an inherit-only grant is skipped"},
      {L"O:BAD:P(A;;FA;;;SY)(A;;0x40;;;BU)", true, "delete-child is not a write-capable right"},
      {L"O:BAD:P", true, "an empty DACL grants nothing"},
      {L"O:BA", false, "no DACL"},
  };
  for (const auto& c : cases) {
    // Adds the reason to a failure message, as the rows share one expectation.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(protected_by_sddl(c.sddl), c.accepted);
  }
}

TEST(ProtectedAcl, AnyOtherEntryTypeIsRefusedWhateverItGrants) {
  PSID system = nullptr;
  PSID users = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  // An ACL must start on a DWORD boundary, which a plain byte array does not promise.
  alignas(DWORD) unsigned char buffer[256];
  auto* acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system));
  // Adding an entry copies the SID into the list, so both SIDs stay separate allocations.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, users));
  EXPECT_TRUE(owner_and_dacl_are_protected(system, acl)) << "a read-only grant to Users";
  // The same entry re-typed as a callback entry (same layout) grants the same rights, but the
  // walk knows only plain allow and deny entries.
  void* entry = nullptr;
  // Entries count from zero, so index 1 is the Users entry. The pointer leads into the buffer
  // itself, and the change below edits the list in place.
  ASSERT_TRUE(GetAce(acl, 1, &entry));
  static_cast<ACE_HEADER*>(entry)->AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  // The same list passed a moment ago, so the entry's type alone causes the refusal.
  EXPECT_FALSE(owner_and_dacl_are_protected(system, acl));
  LocalFree(users);
  LocalFree(system);
}

TEST(ProtectedAcl, NullDaclIsRefused) {
  // A present but NULL DACL grants everyone everything.
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  PSID administrators = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
  // The descriptor keeps a pointer to the owner instead of a copy, so the SID is released only
  // after the check. With a valid owner, only the DACL can cause the refusal.
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_FALSE(security_descriptor_is_protected(&descriptor));
  LocalFree(administrators);
}

TEST(ProtectedAcl, MissingOwnerIsRefused) {
  // This list would pass with a proper owner, so the missing owner decides.
  EXPECT_FALSE(protected_by_sddl(L"D:P(A;;FA;;;SY)"));
  EXPECT_FALSE(owner_and_dacl_are_protected(nullptr, nullptr));
}

}  // namespace
}  // namespace ovrim::platform
