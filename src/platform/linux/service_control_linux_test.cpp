// The stand-in's service side: one process at a time reports a service's status.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/service_control.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ServiceControlLinux, ASecondInstanceCannotReportOverTheFirst) {
  testing::TempFolder root;
  ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
  ::setenv("OVRIM_SERVICE_NAME", "LockTest", 1);
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const auto status_file = root.path() / "services" / "LockTest" / "status";
  const auto ran = run_service_dispatcher("LockTest", [&] {
    auto first = register_service_control_handler("LockTest", [](auto, auto) { return 0u; });
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->report({ServiceRunState::kRunning, 0, 0, 0}));
    const auto running = read_text(status_file);
    EXPECT_EQ(running.rfind("RUNNING ", 0), 0u) << running;

    // Another instance of the service (a second open of the lock) is refused and writes nothing.
    auto second = register_service_control_handler("LockTest", [](auto, auto) { return 0u; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.code(), "serviceUnavailable");
    EXPECT_EQ(read_text(status_file), running);

    // Once the first has let go, the next may report.
    first->reset();
    auto third = register_service_control_handler("LockTest", [](auto, auto) { return 0u; });
    EXPECT_TRUE(third);
  });
  EXPECT_TRUE(ran);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::unsetenv("OVRIM_SERVICE_NAME");
  ::unsetenv("OVRIM_ROOT");
}

}  // namespace
}  // namespace ovrim::platform
