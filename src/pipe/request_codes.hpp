#pragma once
// The code word of a request that cannot be sent or read. Apart from the pipe's other code words,
// so that the request reader compiles without the async runtime.

#include <string_view>

namespace ovrim::pipe {

inline constexpr std::string_view kInvalidRequest = "invalid_request";

}  // namespace ovrim::pipe
