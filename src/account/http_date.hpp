#pragma once
// The time in a "Date" header, as servers write it (RFC 2822 date and time, IMF-fixdate among
// its forms).

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovrim::account {

// Unix seconds, or nullopt when the text holds a character other than visible ASCII or a tab,
// is not a date and time of that form, or lies before 1970.
std::optional<std::uint64_t> parse_http_date(std::string_view text);

}  // namespace ovrim::account
