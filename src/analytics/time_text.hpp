#pragma once
// RFC 3339 UTC date-times with exactly three fraction digits, as the event record carries them.

#include <cstdint>
#include <string>

namespace ovrim::analytics {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for a time in Unix milliseconds.
std::string format_unix_ms(std::int64_t unix_ms);

}  // namespace ovrim::analytics
