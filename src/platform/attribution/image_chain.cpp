#include "platform/attribution/image_chain.hpp"

namespace ovrim::platform::attribution {

std::vector<std::string> protected_image_chain(std::string_view drive_path) {
  std::vector<std::string> chain;
  if (drive_path.size() < 4 || drive_path[1] != ':' ||
      (drive_path[2] != '\\' && drive_path[2] != '/')) {
    return chain;
  }
  std::string path(drive_path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // The top-level folder of a drive ("C:\Program Files", "C:\ProgramData") is the system's own,
  // and ordinary users may add folders to some of them; what matters is that nobody else can
  // change the folders below it or the file itself.
  for (;;) {
    const auto cut = path.rfind('\\');
    if (cut == std::string::npos || cut < 2) break;
    if (path.find('\\', 3) == std::string::npos) break;  // the top-level folder itself
    chain.push_back(path);
    path.resize(cut);
  }
  return chain;
}

}  // namespace ovrim::platform::attribution
