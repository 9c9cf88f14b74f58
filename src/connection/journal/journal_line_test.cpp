/*
 * Pins the exact text format_journal_line gives for a record and its surrounding context. The
 * context() helper supplies the same outer values to the tests, so the record is what varies
 * between them. The first two tests compare the whole line, so a change in key order, null
 * handling or number formatting fails them. The later ones search for fragments, to check one rule
 * without depending on the rest of the line.
 */
#include "connection/journal/journal_line.hpp"

#include <gtest/gtest.h>

#include "connection/journal/journal_test_support.hpp"

namespace ovrim::connection::journal {
namespace {

using testing::uuid_of;

LineContext context() {
  LineContext c;
  c.component = "service";
  c.elapsedMs = 1500;
  c.processID = 4242;
  c.sequence = 7;
  c.session = uuid_of("11111111-2222-4333-8444-555555555555");
  return c;
}

// Two rules for an unset field: keys such as "code" and "value" are written as null, while
// "backend", "osCode", "mtu" and similar ones must not appear at all.
TEST(JournalLine, AbsentFieldsAreNullOrLeftOutAsTheirKeySays) {
  ServiceEvent r;
  r.timestampMs = 1709294400000;
  r.event = ServiceEventKind::heartbeat;
  EXPECT_EQ(format_journal_line(r, context()),
            R"({"component":"service","elapsedMs":1500,"processID":4242,)"
            R"("record":{"action":null,"code":null,"durationMs":null,"event":"heartbeat",)"
            R"("operationId":null,"outcome":null,"phase":null,"schemaVersion":1,"stage":null,)"
            R"("timestampMs":1709294400000,"traceId":null,"value":null},)"
            R"("sequence":7,"session":"11111111-2222-4333-8444-555555555555","version":"0.4.5"})");
}

TEST(JournalLine, EveryFieldInKeyOrder) {
  ServiceEvent r;
  r.timestampMs = 1709294400001;
  r.event = ServiceEventKind::tunnelDiagnostic;
  r.action = "start";
  r.phase = "connecting";
  r.code = "dnsUnavailable";
  r.stage = "probeSend";
  // Given in upper case and expected in lower case, so the output does not depend on how the id
  // was first spelled.
  r.traceId = uuid_of("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  r.operationId = uuid_of("00000000-0000-4000-8000-000000000001");
  // The largest unsigned 64-bit number; a detour through a double or a signed type would change
  // its digits.
  r.durationMs = 18446744073709551615u;
  // The lowest signed 64-bit number has no direct literal, because the minus sign is applied to
  // 9223372036854775808, which does not fit the signed type.
  r.value = -9223372036854775807 - 1;
  r.outcome = "timeout";
  r.backend = "wireguard-nt";
  r.backendAttempt = 2;
  r.probeId = uuid_of("00000000-0000-4000-8000-000000000002");
  r.attempt = 255;
  r.osCode = -2147483647 - 1;
  r.interfaceIndex = 4294967295u;
  r.routeMetric = 5;
  r.interfaceMetric = 6;
  r.prefixLength = 32;
  r.mtu = 1420;
  r.childProcessId = 9000;
  EXPECT_EQ(
      format_journal_line(r, context()),
      R"({"component":"service","elapsedMs":1500,"processID":4242,"record":{"action":"start",)"
      R"("attempt":255,"backend":"wireguard-nt","backendAttempt":2,"childProcessId":9000,)"
      R"("code":"dnsUnavailable","durationMs":18446744073709551615,"event":"tunnelDiagnostic",)"
      R"("interfaceIndex":4294967295,"interfaceMetric":6,"mtu":1420,)"
      R"("operationId":"00000000-0000-4000-8000-000000000001","osCode":-2147483648,)"
      R"("outcome":"timeout","phase":"connecting","prefixLength":32,)"
      R"("probeId":"00000000-0000-4000-8000-000000000002","routeMetric":5,"schemaVersion":1,)"
      R"("stage":"probeSend","timestampMs":1709294400001,)"
      R"("traceId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","value":-9223372036854775808},)"
      R"("sequence":7,"session":"11111111-2222-4333-8444-555555555555","version":"0.4.5"})");
}

TEST(JournalLine, ClosedVocabulariesAreEnforcedOnTheWayOut) {
  ServiceEvent r;
  r.timestampMs = 1;
  r.event = ServiceEventKind::nativeStage;
  r.code = "The system cannot find the file specified.";
  r.stage = "TunRoutes";
  r.outcome = "Failed";
  // Differs from the accepted "wireguard-nt" only in case, so vocabulary matching has to be
  // case-sensitive.
  r.backend = "WireGuard-NT";
  r.backendAttempt = 1;
  const auto line = format_journal_line(r, context());
  EXPECT_NE(line.find(R"("code":"unknown")"), std::string::npos);
  EXPECT_NE(line.find(R"("stage":"unknown")"), std::string::npos);
  EXPECT_NE(line.find(R"("outcome":"unknown")"), std::string::npos);
  // An unrecognised back end still counts as present, so its attempt number is written beside it.
  EXPECT_NE(line.find(R"("backend":"unknown","backendAttempt":1)"), std::string::npos);
  // Canonical words pass, snake-case ones included.
  r.code = "rate_limited";
  EXPECT_NE(format_journal_line(r, context()).find(R"("code":"rate_limited")"), std::string::npos);
}

TEST(JournalLine, BackEndAndItsAttemptAreWrittenTogetherOrNotAtAll) {
  ServiceEvent r;
  r.backend = "vless-reality";  // no attempt number
  EXPECT_EQ(format_journal_line(r, context()).find("backend"), std::string::npos);
  r.backend.reset();
  r.backendAttempt = 1;
  EXPECT_EQ(format_journal_line(r, context()).find("backend"), std::string::npos);
}

TEST(JournalLine, UnknownComponentAndEscapedText) {
  ServiceEvent r;
  // `action` is not held to a vocabulary here, so its text passes through. The line feed must
  // become a backslash and an "n", or one record would spread over two lines.
  r.action = "a\"b\\c\n";
  auto c = context();
  c.component = "unknown";
  const auto line = format_journal_line(r, c);
  // 23 is the length of the expected prefix, comma included.
  EXPECT_EQ(line.substr(0, 23), R"({"component":"unknown",)");
  EXPECT_NE(line.find(R"("action":"a\"b\\c\n")"), std::string::npos);
}

}  // namespace
}  // namespace ovrim::connection::journal
