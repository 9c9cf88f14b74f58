#pragma once
// RFC 3339 date-times: written in UTC with exactly three fraction digits, as the event record
// carries them; read in any of the forms a collector may send.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace ovrim::analytics {

// The wall clock in Unix milliseconds.
std::int64_t unix_ms(const common::Clock& clock);

// The machine's clocks, shared without owning them.
std::shared_ptr<const common::Clock> machine_clock();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for a time in Unix milliseconds.
std::string format_unix_ms(std::int64_t unix_ms);

// Reads an RFC 3339 date-time as Unix milliseconds: "T", "t" or a space between date and time, an
// optional fraction of the second (digits beyond milliseconds are cut off) and the zone "Z", "z"
// or a numeric offset "+hh:mm" / "-hh:mm". None for anything else, or an impossible date or time.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace ovrim::analytics
