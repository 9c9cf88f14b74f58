/*
 * Checks that an object's owner is SYSTEM or Administrators and that its DACL allows write-capable
 * rights on the object itself to nobody else. The descriptor form unpacks owner and DACL and
 * passes them on. The owner is checked first, then the entries in order, and the first failure
 * ends the check with false.
 */
#include "platform/windows/protected_acl.hpp"

#include <sddl.h>

#include <string_view>

namespace ovrim::platform {

namespace {

// SID texts longer than this are refused rather than compared.
constexpr std::size_t kMaxSidTextUnits = 192;

bool is_system_or_administrators(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) return false;
  const std::wstring_view view(text);
  const bool ok =
      view.size() <= kMaxSidTextUnits && (view == L"S-1-5-18" || view == L"S-1-5-32-544");
  LocalFree(text);
  return ok;
}

// One DACL entry: true when it passes (skipped or naming SYSTEM / Administrators).
bool entry_is_acceptable(const ACE_HEADER* header) {
  // Such an entry affects children only, not this object.
  if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) return true;
  if (header->AceType == ACCESS_DENIED_ACE_TYPE) return true;
  // Other entry kinds are refused, since their layout is not read here.
  if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
  const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  if ((allowed->Mask & kWriteCapableRights) == 0) return true;
  // The SID is stored inside the entry and starts at SidStart.
  return is_system_or_administrators(const_cast<DWORD*>(&allowed->SidStart));
}

}  // namespace

bool owner_and_dacl_are_protected(PSID owner, PACL dacl) {
  if (!is_system_or_administrators(owner)) return false;
  // A null DACL grants everyone full access; an empty one grants nothing and passes the loop.
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry) || entry == nullptr) return false;
    if (!entry_is_acceptable(static_cast<const ACE_HEADER*>(entry))) return false;
  }
  return true;
}

bool security_descriptor_is_protected(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted)) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL dacl_defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted)) return false;
  // dacl counts only when present is set; an absent DACL is refused like a null one.
  return owner_and_dacl_are_protected(owner, present ? dacl : nullptr);
}

}  // namespace ovrim::platform
