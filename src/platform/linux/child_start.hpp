#pragma once
// What every program this process starts gets between fork and exec: standard input and output
// on /dev/null, no inherited descriptors beyond those, no blocked signals and default signal
// handling. Only calls that are safe after fork.

#include <string>
#include <vector>

namespace ovrim::platform::linux_impl {

// Pointers to the texts, ending with a null pointer, for execve. Made before fork.
std::vector<char*> c_string_pointers(std::vector<std::string>& texts);

// In the child, before exec.
void begin_clean_child();

// In the child, after a failed step: hands errno to the parent through `error_fd` and ends.
[[noreturn]] void fail_child(int error_fd);

}  // namespace ovrim::platform::linux_impl
