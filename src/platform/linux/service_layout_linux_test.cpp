/*
 * Fixes the exact text of status lines and registration files, and which service names are
 * accepted. The texts are compared in full, so a change of order, spacing or key name fails here.
 */
#include "platform/linux/service_layout.hpp"

#include <gtest/gtest.h>

#include "platform/linux/service_config_file.hpp"

namespace ovrim::platform::linux_impl {
namespace {

TEST(ServiceLayoutTest, StatusLinesHaveOneForm) {
  EXPECT_EQ(format_status_line({ServiceRunState::kRunning, 4242, 0, 0, 20000}),
            "RUNNING 4242 0 0 20000\n");
  EXPECT_EQ(format_status_line({ServiceRunState::kStopped, 7, 1, 0, 20000}),
            "STOPPED 7 1 0 20000\n");
  const auto parsed = parse_status_line("START_PENDING 12 0 0 20000\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->state, ServiceRunState::kStartPending);
  EXPECT_EQ(parsed->pid, 12u);
  EXPECT_EQ(parsed->wait_hint_ms, 20000u);
  EXPECT_TRUE(parse_status_line("STOP_PENDING 12 0 0 20000"));
  // The largest 32-bit exit code still reads; one more, 4294967296, is among the refused texts
  // below.
  EXPECT_TRUE(parse_status_line("STOPPED 0 4294967295 0 0\n"));
}

TEST(ServiceLayoutTest, AnythingElseIsNoStatus) {
  // Most texts differ from a valid line in one detail. With two blanks after RUNNING the second
  // field is empty and the fifth becomes "0 0", whose blank makes the parser refuse it.
  for (const char* text :
       {"", "\n", "PAUSED 1 0 0 0\n", "running 1 0 0 0\n", "RUNNING 1 0 0\n", "RUNNING 1 0 0 0 0\n",
        "RUNNING  1 0 0 0\n", "RUNNING -1 0 0 0\n", "RUNNING +1 0 0 0\n",
        "RUNNING 4294967296 0 0 0\n", "RUNNING 1 0 0 0\n\n", "RUNNING 1 0 0 0 \n"}) {
    EXPECT_FALSE(parse_status_line(text)) << text;
  }
}

TEST(ServiceLayoutTest, ServiceNamesStayOneFolder) {
  EXPECT_TRUE(is_valid_service_name("OvrimVPN"));
  EXPECT_TRUE(is_valid_service_name("OvrimVPNUpdater"));
  for (const char* name : {"", ".", "..", "a/b", "a b", "../OvrimVPN"}) {
    EXPECT_FALSE(is_valid_service_name(name)) << name;
  }
}

TEST(ServiceLayoutTest, TheRegistrationFileReadsBackAsWritten) {
  StoredServiceConfig config;
  config.binary_path = "/opt/Program Files/OvrimVPN/tormane";
  config.display_name = "Ovrim VPN routing service";
  config.description = "d";
  config.start_type = ServiceStartType::kAuto;
  // A reset period of 60 seconds, then a restart after 1000 ms, then no action.
  config.failure_actions = {60, {{true, 1000}, {false, 0}}};
  const std::string text = format_service_config(config);
  EXPECT_EQ(text,
            R"({"binaryPath":"/opt/Program Files/OvrimVPN/tormane","arguments":[],)"
            R"("displayName":"Ovrim VPN routing service","description":"d","startType":"auto",)"
            R"("account":"LocalSystem","failureActions":{"resetPeriodSeconds":60,"actions":)"
            R"([{"type":"restart","delayMs":1000},{"type":"none","delayMs":0}],)"
            R"("nonCrashFailures":false}})");
  const auto parsed = parse_service_config(text);
  ASSERT_TRUE(parsed);
  // Formatting the parsed result again compares all written members at once.
  EXPECT_EQ(format_service_config(*parsed), text);
  // Absent members are not filled from the defaults of StoredServiceConfig.
  EXPECT_FALSE(parse_service_config(R"({"binaryPath":"x"})"));
}

}  // namespace
}  // namespace ovrim::platform::linux_impl
