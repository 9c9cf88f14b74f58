#pragma once
// The message a second launch hands to the running instance: its whole argument list (program path
// first) and its working folder, as one JSON object {"args":[...],"cwd":"..."}.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/window_host.hpp"

namespace ovrim::shell {

// The largest message the running instance reads; a longer one is refused whole.
inline constexpr std::size_t kMaxLaunchMessageBytes = 64 * 1024;

// Fails with "tooLarge" when the text would exceed kMaxLaunchMessageBytes.
common::Result<std::string> encode_launch_message(const SecondLaunch& launch);
// Fails with "invalidMessage" for anything but exactly that object with string members,
// "tooLarge" past the limit.
common::Result<SecondLaunch> decode_launch_message(std::string_view text);

}  // namespace ovrim::shell
