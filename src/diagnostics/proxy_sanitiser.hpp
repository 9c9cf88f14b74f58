#pragma once
// Proxy settings reduced to what helps support without leaking credentials or private paths: a
// proxy URL of one of four schemes keeps its scheme, host and port only; any other value is kept
// only when it is a plain host and port, else it becomes "[redacted]".

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovrim::diagnostics {

inline constexpr std::size_t kMaxPlainProxyBytes = 255;
inline constexpr std::string_view kRedacted = "[redacted]";

std::string sanitise_proxy_value(std::string_view value);

// Applies the rule to the texts under "ProxyServer" and "AutoConfigURL" of a collector's data.
void sanitise_proxy_data(common::json::Value& data);

}  // namespace ovrim::diagnostics
