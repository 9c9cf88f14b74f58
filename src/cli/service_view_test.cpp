/*
 * Checks the JSON that network_view builds from a full reply, a reply with an error and a failed
 * exchange, then that service_status sends the right command. The network_view checks compare
 * whole compact texts, so an added, missing or renamed member fails the test. The last test runs
 * the coroutine against a scripted service that records its commands.
 */
#include "cli/service_view.hpp"

#include <gtest/gtest.h>

#include "cli/testing/cli_fixtures.hpp"

namespace ovrim::cli {
namespace {

namespace json = common::json;

using testing::compact;

pipe::Reply base_reply() {
  pipe::Reply r = pipe::zero_reply("connected");
  r.version = "0.4.5";
  return r;
}

TEST(NetworkView, FromReplies) {
  pipe::Reply full = base_reply();
  full.connected = true;
  full.wireguard_backend = "nt";
  // Upper case and braces on input must come out as bare lower case in "deviceID".
  full.device_id = common::parse_uuid("{0123ABCD-89AB-CDEF-0123-456789ABCDEF}");
  full.statistics_available = true;
  // The largest 64-bit unsigned value, 2^64 - 1; a detour through a signed integer or a double
  // would change the digits.
  full.received_bytes = 18446744073709551615ull;
  full.sent_bytes = 7;
  EXPECT_EQ(
      compact(network_view(full)),
      R"({"available":true,"connected":true,"deviceID":"0123abcd-89ab-cdef-0123-456789abcdef",)"
      R"("error":null,"helperVersion":"0.4.5","phase":"connected","ready":true,)"
      R"("statistics":{"receivedBytes":18446744073709551615,"sentBytes":7,"source":"routing"},)"
      R"("wireguardBackend":"nt"})");

  pipe::Reply failed = base_reply();
  failed.connected = true;
  // With the reply's flag still true, the error must turn "connected" false while "ready" stays
  // true.
  failed.error = "dnsUnavailable";
  failed.received_bytes = 5;  // counters without statisticsAvailable are not shown
  EXPECT_EQ(compact(network_view(failed)),
            R"({"available":true,"connected":false,"deviceID":null,"error":"dnsUnavailable",)"
            R"("helperVersion":"0.4.5","phase":"connected","ready":true,"statistics":null,)"
            R"("wireguardBackend":null})");
}

TEST(NetworkView, FromAFailedExchange) {
  EXPECT_EQ(compact(network_view(common::make_error("serviceUnavailable"))),
            R"({"available":false,"connected":false,"error":"serviceUnavailable"})");
}

TEST(NetworkView, ServiceStatusSendsStatus) {
  testing::ScriptedService service;
  service.answer = [](const pipe::Command&) -> common::Result<pipe::Reply> { return base_reply(); };
  const json::Value view = testing::run_task(service_status(service));
  EXPECT_EQ(service.commands, (std::vector<std::string>{"status"}));
  EXPECT_EQ(view.find("phase")->as_string(), "connected");
}

}  // namespace
}  // namespace ovrim::cli
