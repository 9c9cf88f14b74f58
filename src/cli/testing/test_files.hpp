#pragma once
// Test support for the command-line client: whole files, compact sorted JSON, and (on Linux) a
// shell command's output and exit status.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace ovrim::cli::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compact JSON with object keys in ascending byte order.
inline std::string sorted_json(const common::json::Value& value) {
  std::string out;
  common::json::StringWriter w(out);
  common::json::write_value_sorted(w, value);
  return out;
}

#ifndef _WIN32
struct CommandOutput {
  std::string output;
  int exit_status = -1;  // -1 when the command did not exit normally
};

// Runs `command` through the shell and reads its standard output to the end.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}
#endif

}  // namespace ovrim::cli::testing
