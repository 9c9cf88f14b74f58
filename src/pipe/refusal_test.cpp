// One table of requests the readers refuse. Each row names a word of the refusal's detail, so a
// row that fails for another reason than the one it is about is caught.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe/command.hpp"
#include "pipe/test_samples.hpp"

namespace ovrim::pipe {
namespace {

// One row of the table. The name only labels a failure, the body is the raw request text, and
// detail_part is searched for as a substring of the refusal's detail.
struct Refusal {
  std::string name;
  std::string body;
  std::string detail_part;
};

// Swaps the first occurrence of a needle in a valid request, so that a row differs from it in one
// place. If the needle is missing, the text comes back unchanged and a test failure is recorded.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // The table is built before any row's trace is set, so the needle itself is printed to show
  // which row is out of step with the sample.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Edits the sample start command, which carries a profile, a VLESS lease and a policy; it does not
// test a prefix. An empty second argument deletes the needle, which is how the missing-field rows
// are made. Rows that pass a whole sample record as the needle need that record to stand in the
// start command byte for byte.
std::string start_with(std::string_view from, std::string_view to) {
  return replaced(samples::start_json(), from, to);
}

// The value goes in as raw JSON, so 5.0 and "5" with its quotes both reach the reader as written.
// The rest of the request is well formed, since the policy's three lists may be left out, and the
// number is therefore the one fault.
std::string policy_version(std::string_view value) {
  return R"({"operation":"policy","routingPolicyVersion":)" + std::string(value) +
         R"(,"deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e","policy":{"countryRouting":true}})";
}

// The argument must bring its own quotes, which lets the same helper build the null row. The inner
// stop command is valid, so a refusal can only concern the ID.
std::string trace_id(std::string_view value) {
  return R"({"operation":"traced","traceID":)" + std::string(value) +
         R"(,"command":{"operation":"stop"}})";
}

// Takes the JSON string with its quotes, or null. Bytes are not escaped here, so malformed UTF-8
// and control characters arrive at the parser untouched.
std::string version(std::string_view raw_json_string) {
  return R"({"operation":"confirmUpdate","version":)" + std::string(raw_json_string) + "}";
}

// Each body should hold a single fault, or several where the row is about which one is reported.
// With both mtu and leaseExpiresAt removed, for instance, the detail must name mtu, the earlier in
// declared order. Numbers are judged by their spelling as well as their value: 256 is a proper
// integer and fails the range check with "above 255", while 5.0, 1e0 and -0 are refused as not
// being unsigned integers at all. For a 64-bit field, 2^64 gets that second wording too.
std::vector<Refusal> refusals() {
  // Rows with broken bytes use ordinary literals, because a raw literal would keep \x as text. C3
  // 28 lacks a continuation byte, C0 AF is an overlong slash, and ED A0 80 encodes the surrogate
  // U+D800. The last row appends its NUL to a std::string, since a plain literal would be cut
  // there on conversion. The address 100.100.100.1000 has 16 characters, one more than the longest
  // dotted-decimal form, so it is refused for length before its digits matter.
  return {
      // Shape of the request.
      {"array", R"([{"operation":"stop"}])", "not an object"},
      {"string", R"("stop")", "not an object"},
      {"empty body", "", "end of input"},
      {"no operation", R"({"url":"u"})", "no \"operation\""},
      {"operation key in other case", R"({"Operation":"status"})", "no \"operation\""},
      {"operation twice, equal values", R"({"operation":"stop","operation":"stop"})", "duplicate"},
      {"operation twice, apart", R"({"operation":"siteCheck","url":"u","operation":"status"})",
       "duplicate"},
      {"operation name in other case", R"({"operation":"Status"})", "unknown operation"},
      {"operation not a string", R"({"operation":2})", "not a string"},
      {"operation null", R"({"operation":null})", "not a string"},
      // Keys.
      {"fieldless with a member", R"({"operation":"status","url":"u"})", "no fields"},
      {"fieldless with null member", R"({"operation":"stop","x":null})", "no fields"},
      {"unknown key", R"({"operation":"siteCheck","url":"u","force":true})", "unknown key"},
      {"key in other case", R"({"operation":"siteCheck","URL":"u"})", "unknown key"},
      {"repeated key", R"({"operation":"siteCheck","url":"a","url":"b"})", "duplicate"},
      {"repeated key in a record", start_with(R"("mtu":1420)", R"("mtu":1420,"mtu":1420)"),
       "duplicate"},
      {"unknown key in profile", start_with(R"("mtu":1420)", R"("mtu":1420,"MTU":1)"),
       "unknown key"},
      {"unknown key in policy", start_with(R"("hosts":)", R"("extra":[],"hosts":)"), "unknown key"},
      {"third key in signed update",
       R"({"operation":"prepareUpdate","update":{"payload":"p","signature":"s","v":"1"}})",
       "unknown key"},
      // Missing required fields: the first in declared order is named.
      {"policy without deviceID and policy", R"({"operation":"policy","routingPolicyVersion":5})",
       "missing field \"deviceID\""},
      {"policy without anything", R"({"operation":"policy"})",
       "missing field \"routingPolicyVersion\""},
      {"page without offset", R"({"operation":"diagnosticsPage","token":null})",
       "missing field \"offset\""},
      {"traced without command",
       R"({"operation":"traced","traceID":"6f1c1a4e-3b2d-4c5e-8f70-112233445566"})",
       "missing field \"command\""},
      {"start without privateKey",
       start_with(R"("privateKey":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",)", ""),
       "missing field \"privateKey\""},
      {"profile without mtu and lease",
       start_with(R"("mtu":1420,"leaseExpiresAt":1767225600,)", ""), "missing field \"mtu\""},
      {"policy without countryRouting", start_with(R"("countryRouting":true,)", ""),
       "missing field \"countryRouting\""},
      {"vless without flow", start_with(R"("flow":"xtls-rprx-vision",)", ""),
       "missing field \"flow\""},
      {"inner command without operation",
       R"({"operation":"traced","traceID":"6f1c1a4e3b2d4c5e8f70112233445566","command":{}})",
       "no \"operation\""},
      // Integer ranges and forms.
      {"u8 of 256", policy_version("256"), "above 255"},
      {"u8 of -1", policy_version("-1"), "not an unsigned integer"},
      {"u8 of 5.0", policy_version("5.0"), "not an unsigned integer"},
      {"u8 quoted", policy_version(R"("5")"), "not an unsigned integer"},
      {"u8 with exponent", policy_version("1e0"), "not an unsigned integer"},
      {"u8 negative zero", policy_version("-0"), "not an unsigned integer"},
      {"u16 of 65536", start_with("51820", "65536"), "above 65535"},
      {"u16 of -1", start_with("51820", "-1"), "not an unsigned integer"},
      {"u16 of 443.0", start_with("51820", "443.0"), "not an unsigned integer"},
      {"u64 above 2^64-1", R"({"operation":"diagnosticsPage","offset":18446744073709551616})",
       "not an unsigned integer"},
      {"u64 leading zero", R"({"operation":"diagnosticsPage","offset":01})", "expected"},
      {"u64 with plus", R"({"operation":"diagnosticsPage","offset":+1})", "invalid value"},
      // Null where a value is required.
      {"readyOnly null", R"({"operation":"siteCheck","url":"u","readyOnly":null})",
       "not a boolean"},
      {"url null", R"({"operation":"siteCheck","url":null})", "not a string"},
      {"offset null", R"({"operation":"diagnosticsPage","offset":null})",
       "not an unsigned integer"},
      {"traceID null", trace_id("null"), "not a string"},
      {"command null",
       R"({"operation":"traced","traceID":"6f1c1a4e3b2d4c5e8f70112233445566","command":null})",
       "not an object"},
      {"profile null", start_with(std::string(samples::kProfileJson), "null"), "not an object"},
      {"privateKey null", start_with(R"("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=")", "null"),
       "not a string"},
      {"policy null", start_with(std::string(samples::kPolicyObjectJson), "null"), "not an object"},
      {"sites null", start_with(R"(["example.com","example.org"])", "null"), "not an array"},
      {"update null", R"({"operation":"prepareUpdate","update":null})", "not an object"},
      {"version null", version("null"), "not a string"},
      {"countryRouting null", start_with(R"("countryRouting":true)", R"("countryRouting":null)"),
       "not a boolean"},
      // Other wrong types.
      {"readyOnly as text", R"({"operation":"siteCheck","url":"u","readyOnly":"true"})",
       "not a boolean"},
      {"site not a string", start_with(R"("example.org")", "1"), "not a string"},
      {"apps not an array", start_with(R"(["C:\\Program Files\\App\\app.exe"])", R"("x")"),
       "not an array"},
      {"vless as array", start_with(std::string(samples::kVlessJson), "[]"), "not an object"},
      {"protocolMode as number", start_with(R"("protocolMode":"auto")", R"("protocolMode":1)"),
       "not a string"},
      // UUIDs.
      {"uuid one digit short", trace_id(R"("6f1c1a4e-3b2d-4c5e-8f70-11223344556")"), "not a UUID"},
      {"uuid hyphen misplaced", trace_id(R"("6f1c1a4e3-b2d-4c5e-8f70-112233445566")"),
       "not a UUID"},
      {"uuid with space", trace_id(R"(" 6f1c1a4e-3b2d-4c5e-8f70-112233445566")"), "not a UUID"},
      {"uuid braces without hyphens", trace_id(R"("{6f1c1a4e3b2d4c5e8f70112233445566}")"),
       "not a UUID"},
      {"uuid non-hex digit", trace_id(R"("6f1c1a4e-3b2d-4c5e-8f70-11223344556g")"), "not a UUID"},
      // Addresses.
      {"ipv4 with prefix length", start_with(R"("10.8.0.2")", R"("10.8.0.2/24")"),
       "not a dotted-decimal"},
      {"ipv4 of 16 characters", start_with(R"("10.8.0.2")", R"("100.100.100.1000")"), "too long"},
      {"ipv4 with leading zero", start_with(R"("10.8.0.2")", R"("10.08.0.2")"),
       "not a dotted-decimal"},
      {"ipv4 given as ipv6", start_with(R"("10.8.0.2")", R"("::1")"), "not a dotted-decimal"},
      {"ipv6 with zone", start_with(R"("fd00::2")", R"("fe80::1%1")"), "not an IPv6"},
      {"ipv6 with two compressions", start_with(R"("fd00::2")", R"("fd00::1::2")"), "not an IPv6"},
      {"dns server not an address", start_with(R"("fd00::1"])", R"("fd00::1","dns.local"])"),
       "not an IP address"},
      {"dns server not a string", start_with(R"("fd00::1"])", R"("fd00::1",null])"),
       "not an IP address"},
      // Text encoding.
      {"malformed UTF-8", version("\"\xC3\x28\""), "UTF-8"},
      {"overlong UTF-8", version("\"\xC0\xAF\""), "UTF-8"},
      {"encoded surrogate", version("\"\xED\xA0\x80\""), "UTF-8"},
      {"lone surrogate escape", version(R"("\ud800")"), "surrogate"},
      {"raw control character", version("\"a\x01\""), "control character"},
      {"byte order mark", "\xEF\xBB\xBF{\"operation\":\"stop\"}", "invalid"},
      // What follows the document.
      {"second object", R"({"operation":"stop"}{"operation":"stop"})", "after the document"},
      {"trailing comma", R"({"operation":"stop"},)", "after the document"},
      {"trailing NUL", std::string(R"({"operation":"stop"})") + '\0', "after the document"},
  };
}

// Sends every row through the full command reader, so parser faults, wrong fields and faults deep
// in a nested record are all seen as a caller sees them.
TEST(CommandRefusals, Table) {
  for (const auto& r : refusals()) {
    // Adds the row's name to any failure in this pass of the loop; without it the row could not be
    // told from the others.
    SCOPED_TRACE(r.name);
    const auto read = deserialize_command(r.body);
    // Must be an ASSERT, because the lines below read the refusal's code and detail, which an
    // accepted request does not have. An accepted row therefore ends the whole table.
    ASSERT_FALSE(read.ok());
    // The code is the same whatever layer refused the request; the nested readers' own
    // "invalid_json" must not show through.
    EXPECT_EQ(read.code(), "invalid_request");
    // Only the detail tells one cause from another. A substring is enough, so the wording around
    // it may change without touching the table.
    EXPECT_NE(read.error().detail.find(r.detail_part), std::string::npos) << read.error().detail;
  }
}

}  // namespace
}  // namespace ovrim::pipe
