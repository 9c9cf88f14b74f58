#pragma once
// The request checks of the loopback shell. Every page and every other local program can reach a
// loopback port, so nothing here trusts the network position: a request must name the shell's own
// address in Host (a rebound DNS name does not), a page command must come from the shell's own
// origin by a same-origin fetch with a JSON body, and the window it acts for is the one its token
// names, never one the request claims.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/controller/http_message.hpp"

namespace ovrim::shell::loopback {

// The header that carries a window's token on page requests.
inline constexpr std::string_view kTokenHeader = "x-ovrim-token";
// The header that carries the run secret on test-control requests.
inline constexpr std::string_view kSecretHeader = "x-ovrim-test-secret";

std::string shell_host(std::uint16_t port);    // "127.0.0.1:<port>"
std::string shell_origin(std::uint16_t port);  // "http://127.0.0.1:<port>"

// The one value of a header that must occur exactly once; nullopt when absent or repeated.
std::optional<std::string_view> single_header(const engine::HttpRequest& request,
                                              std::string_view name);

// Exactly one Host header, equal to shell_host(port) byte for byte.
bool host_is_shell(const engine::HttpRequest& request, std::uint16_t port);

// A page request made by the shell's own pages with fetch: Origin (when `need_origin`, or when
// sent at all) is exactly the shell's origin, and Sec-Fetch-Site is "same-origin".
bool is_same_origin_fetch(const engine::HttpRequest& request, std::uint16_t port, bool need_origin);

// The media type is application/json, with at most a UTF-8 charset parameter.
bool is_json_body(const engine::HttpRequest& request);

}  // namespace ovrim::shell::loopback
