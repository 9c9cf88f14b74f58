// The built program as a real child process: with the app absent, "connect" starts the launcher
// that sits beside the program once, with "--background", and gives up after its retries.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/machine_root.hpp"

namespace ovrim::cli {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Program, ConnectStartsTheLauncherBesideItOnce) {
  platform::testing::MachineRoot root;
  const fs::path folder = root.path() / "Program Files" / "OvrimVPN";
  fs::create_directories(folder);
  fs::create_directories(root.path() / "pipe");
  fs::copy_file(OVRIM_CLI_PROGRAM, folder / "ovrim");
  const fs::path log = root.path() / "launcher.log";
  {
    std::ofstream launcher(folder / "ardenix");
    launcher << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
  }
  fs::permissions(folder / "ardenix", fs::perms::owner_all);
  const std::string command = "'" + (folder / "ovrim").string() + "' connect --json";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find(R"("error":{"code":"app_not_running")"), std::string::npos) << output;
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(read_file(log), "--background\n");
}

}  // namespace
}  // namespace ovrim::cli
