#pragma once
// The service's golden configuration documents, with their rule files in a test's own folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::routing_core::test {

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Writes empty rule files into `folder` and returns the golden document `name` pointing at them.
inline std::string golden_document(const std::filesystem::path& folder, const std::string& name) {
  for (const char* file : {"country.json", "sites.json", "apps.json"}) {
    std::ofstream(folder / file) << R"({"rules":[],"version":3})";
  }
  const char* source = std::getenv("OVRIM_SOURCE_DIR");
  const auto path =
      (source != nullptr ? std::filesystem::path(source) : std::filesystem::current_path()) /
      "src/connection/config/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return replace_all(text.str(), "/ovrim-root/ProgramData/OvrimVPN/routing",
                     folder.generic_string());
}

inline std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  out.append(payload);
  return out;
}

}  // namespace ovrim::routing_core::test
