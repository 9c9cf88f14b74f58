#pragma once
// Decoding bytes that should be UTF-8: every ill-formed sequence becomes U+FFFD, one replacement
// per maximal ill-formed subpart, so a cut or damaged journal still reads as text.

#include <string>
#include <string_view>

namespace ovrim::diagnostics {

std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace ovrim::diagnostics
