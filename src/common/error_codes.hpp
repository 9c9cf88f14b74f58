#pragma once
// The canonical code words. Diagnostic records carry only these; any other word is recorded as
// "unknown".

#include <array>
#include <string_view>

namespace ovrim::common {

inline constexpr std::size_t kCanonicalErrorCodeCount = 68;
extern const std::array<std::string_view, kCanonicalErrorCodeCount> kCanonicalErrorCodes;

inline constexpr std::string_view kUnknownCode = "unknown";

// The word itself when it is canonical (exact, case-sensitive), else "unknown".
std::string_view canonical_error_code(std::string_view word);
bool is_canonical_error_code(std::string_view word);

}  // namespace ovrim::common
