#pragma once
// The stand-in's reading of a security descriptor's access list in SDDL form, reduced to what the
// filtering engine's user condition asks of it: "D:" followed by entries "(A;;rights;;;sid)" or
// "(D;;rights;;;sid)", where rights are two-letter words or a hexadecimal mask ("0x...") and the
// account is a SID text or one of the aliases SY, BA and WD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrim::platform::linux_impl {

// The right the engine asks for when it matches a user condition (the bit that "CC" names).
inline constexpr std::uint32_t kMatchFilterRight = 0x1;

struct SddlEntry {
  bool allow = true;
  std::uint32_t rights = 0;
  std::string sid;  // aliases resolved: "S-1-5-18", ...
};

// The entries in order; nothing when the text is not of the form above.
std::optional<std::vector<SddlEntry>> parse_sddl_access(std::string_view sddl);

// Access-check order: the first entry that names `sid` (or Everyone) with the match right decides.
bool sddl_grants_match(const std::vector<SddlEntry>& entries, std::string_view sid);

}  // namespace ovrim::platform::linux_impl
