#pragma once
// Where the independent REALITY test server's script lives in the source tree.

#include <cstdlib>
#include <string>

namespace ovrim::engine::reality::test {

inline std::string server_script() {
  const char* root = std::getenv("OVRIM_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/reality/reality_server.py";
}

}  // namespace ovrim::engine::reality::test
