#pragma once
// Small pieces of HTTP/1.1 message syntax shared by the client and both transports.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/http_client.hpp"

namespace ovrim::platform::http {

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// A method or header name: one or more token characters.
bool is_token(std::string_view text);

// A header value that cannot end its line early: no CR, LF or NUL.
bool is_safe_header_value(std::string_view text);

// "Name: value" with optional white space around the value and an optional CR LF at the end;
// nullopt for a status line, an empty line or anything without a valid name.
std::optional<ResponseHeader> parse_header_line(std::string_view line);

// The body length the headers state: one Content-Length (repeats must agree) and no
// Transfer-Encoding; otherwise nullopt.
std::optional<std::uint64_t> announced_length(const std::vector<ResponseHeader>& headers);

}  // namespace ovrim::platform::http
