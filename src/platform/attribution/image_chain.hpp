#pragma once
// The objects whose protection decides whether an installed program can be trusted.

#include <string>
#include <string_view>
#include <vector>

namespace ovrim::platform::attribution {

// The drive path itself and every folder it lies in, from the innermost out, down to but not
// including the top-level folder of the drive: "C:\a\b\x.exe" gives "C:\a\b\x.exe" and "C:\a\b".
// A path that is not a drive path, or that lies directly in the drive's root or in a top-level
// folder's own level, gives what there is of that list (possibly nothing).
std::vector<std::string> protected_image_chain(std::string_view drive_path);

}  // namespace ovrim::platform::attribution
