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
#include <vector>

#include "cli/testing/test_files.hpp"
#include "platform/known_folders.hpp"
#include "platform/testing/machine_root.hpp"

namespace ovrim::cli {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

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
  const auto [output, status] =
      testing::run_command("'" + (folder / "ovrim").string() + "' connect --json");
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find(R"("error":{"code":"app_not_running")"), std::string::npos) << output;
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(read_file(log), "--background\n");
}

// With no service running, "diagnostics" still writes its archive to the user's Downloads folder,
// prints where it is and shows it.
TEST(Program, DiagnosticsWritesItsArchiveWithoutTheServiceOrTheApp) {
  platform::testing::MachineRoot root;
  const fs::path downloads =
      platform::known_folder_path(platform::KnownFolder::kProfile).value() / "Downloads";
  fs::create_directories(downloads);
  const auto [output, status] =
      testing::run_command("'" + std::string(OVRIM_CLI_PROGRAM) + "' diagnostics 2>&1");
  EXPECT_EQ(status, 0) << output;
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(downloads)) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  const std::string name = written[0].filename().string();
  EXPECT_EQ(name.rfind("OvrimVPN-diagnostics-", 0), 0u) << name;
  EXPECT_EQ(output, "partial: " + written[0].string() + "\n");
  EXPECT_EQ(read_file(root.path() / "shell" / "revealed.txt"), written[0].string() + "\n");
}

// The local commands of the installed program: its folder goes on the user path, the skill lands
// beside the profile, and the tunnel checks answer without a service.
TEST(Program, LocalCommandsOfTheInstalledProgram) {
  platform::testing::MachineRoot root;
  const fs::path folder = root.path() / "Program Files" / "OvrimVPN";
  fs::create_directories(folder);
  fs::copy_file(OVRIM_CLI_PROGRAM, folder / "ovrim");
  const fs::path profile = platform::known_folder_path(platform::KnownFolder::kProfile).value();
  const std::string program = "'" + (folder / "ovrim").string() + "' ";

  const auto cli = testing::run_command(program + "cli install --json");
  EXPECT_EQ(cli.exit_status, 0) << cli.output;
  EXPECT_EQ(cli.output.rfind(R"({"schemaVersion":3,"ok":true,"operationId":null,)"
                             R"("outcome":"install","state":{"cliInstalled":true,)",
                             0),
            0u)
      << cli.output;
  EXPECT_EQ(read_file(profile / "AppData" / "Local" / "OvrimVPN" / "agent-cli.json"),
            R"({"enabled":true})");

  const auto skill = testing::run_command(program + "skill install claude --json");
  EXPECT_EQ(skill.exit_status, 0) << skill.output;
  EXPECT_NE(skill.output.find(R"("status":"installed","target":"claude")"), std::string::npos)
      << skill.output;
  EXPECT_EQ(read_file(profile / ".claude" / "skills" / "ovrimvpn" / "command.txt"),
            (folder / "ovrim").string() + "\n");

  for (const char* check : {"usage --seconds 1 --json", "egress --expect-ip 192.0.2.1 --json"}) {
    const auto answer = testing::run_command(program + check);
    EXPECT_EQ(answer.exit_status, 1) << check;
    EXPECT_NE(answer.output.find(R"("error":{"code":"not_connected")"), std::string::npos)
        << answer.output;
  }
}

}  // namespace
}  // namespace ovrim::cli
