#pragma once
// Where a Windows pipe name lives on Linux: "\\.\pipe\NAME" is the Unix-domain socket
// $OVRIM_ROOT/pipe/NAME.

#include <optional>
#include <string>
#include <string_view>

namespace ovrim::platform::linux_impl {

// The socket path for `pipe_name`; nothing when OVRIM_ROOT is not set, the name lacks the
// "\\.\pipe\" prefix, NAME is empty, ".", "..", holds a slash or a NUL, or the path would not fit
// a socket address.
std::optional<std::string> pipe_socket_path(std::string_view pipe_name);

}  // namespace ovrim::platform::linux_impl
