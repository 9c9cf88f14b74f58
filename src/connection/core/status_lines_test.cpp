/*
 * Pins down the status line grammar, the mapping of failures to code words and the phrase search,
 * together with the word splitting and number parsing that failure lines rest on. Most checks are
 * tables or pairs that set an accepted input beside a near miss, so a loosened or tightened rule
 * shows up as one named case.
 */
#include "connection/core/status_lines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "connection/core/line_words.hpp"

namespace ovrim::connection {
namespace {

using Kind = StatusLine::Kind;

// One input line and the fields expected from it. `error` is empty both for lines that are no
// failure and for a failure that reports -1.
struct LineCase {
  std::string line;
  Kind kind;
  std::string stage;
  std::optional<std::int32_t> error;
  bool backend;
};

// Refused lines also expect an empty stage, no error and a false backend flag, so a half-parsed
// line must not leak fields into the result. Extra blanks are tolerated in failure lines only;
// "ready \n" and a doubled space after "stage" are refused.
TEST(StatusLines, ClassifiesEveryKindOfLine) {
  // Short enough for the length limit of failure lines, so the refusal comes from the unknown
  // token and not from the size.
  const std::string s62 = "stage " + std::string(56, 'x');  // 62 bytes + LF = 63
  const std::vector<LineCase> cases = {
      {"ready\n", Kind::kReady, "", std::nullopt, false},
      {"ready", Kind::kParseFailure, "", std::nullopt, false},
      {"ready \n", Kind::kParseFailure, "", std::nullopt, false},
      {"stage coreStart\n", Kind::kStage, "coreStart", std::nullopt, false},
      {"stage coreWaitOther\n", Kind::kStage, "coreWaitOther", std::nullopt, false},
      {"stage tunRoutes\n", Kind::kParseFailure, "", std::nullopt, false},
      {"stage  coreStart\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunAdapterCreate 1009\n", Kind::kFailure, "tunAdapterCreate", 1009, false},
      {"failure core tunAdapterCreate -1\n", Kind::kFailure, "tunAdapterCreate", std::nullopt,
       false},
      {"failure backend coreStart +5\n", Kind::kFailure, "coreStart", 5, true},
      {" failure\tcore  tunRoutes 2 \n", Kind::kFailure, "tunRoutes", 2, false},
      // U+3000 (ideographic space) separates words as well.
      {"failure\xE3\x80\x80"
       "core tunDns4 7\n",
       Kind::kFailure, "tunDns4", 7, false},
      {"failure core tunRoutes 0\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes -2\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes 2147483648\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes 2147483647\n", Kind::kFailure, "tunRoutes", 2147483647, false},
      {"failure core coreReady 5\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes 5 extra\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure engine tunRoutes 5\n", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes 5", Kind::kParseFailure, "", std::nullopt, false},
      {"failure core tunRoutes 0x5\n", Kind::kParseFailure, "", std::nullopt, false},
      {"error backendUnavailable\n", Kind::kFailure, "backendStart", std::nullopt, true},
      {"error backendUnavailable \n", Kind::kParseFailure, "", std::nullopt, false},
      {s62 + "\n", Kind::kParseFailure, "", std::nullopt, false},
      {"", Kind::kParseFailure, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Names the input in a failed check, as all cases share the same expectations below.
    SCOPED_TRACE(c.line);
    const StatusLine got = classify_status_line(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.stage, c.stage);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.backend, c.backend);
  }
}

// The zeros pad the number without changing its value of 7, so length is the only difference
// between the two lines: 23 bytes of words and spaces, 38 or 39 zeros, the 7 and the line feed.
TEST(StatusLines, FailureLineLengthBound) {
  // 63 bytes with the line feed is still a failure line; 64 bytes is not.
  const std::string pad63 = "failure core tunRoutes " + std::string(38, '0') + "7\n";
  // Guards the padding arithmetic; with a wrong length the checks below would no longer sit on the
  // boundary.
  ASSERT_EQ(pad63.size(), 63u);
  EXPECT_EQ(classify_status_line(pad63).kind, Kind::kFailure);
  const std::string pad64 = "failure core tunRoutes " + std::string(39, '0') + "7\n";
  EXPECT_EQ(classify_status_line(pad64).kind, Kind::kParseFailure);
}

TEST(StatusLines, MapsFailures) {
  EXPECT_EQ(map_core_failure("tunAdapterCreate", 1009, false), "windowsRegistryCorrupt");
  // The registry error takes precedence over the backend flag.
  EXPECT_EQ(map_core_failure("tunAdapterOpen", 1009, true), "windowsRegistryCorrupt");
  EXPECT_EQ(map_core_failure("tunAdapterCreate", std::nullopt, false), "routingFailed");
  // The same error number outside the two adapter stages gets no special treatment.
  EXPECT_EQ(map_core_failure("tunSession", 1009, false), "routingFailed");
  EXPECT_EQ(map_core_failure("tunRoutes", 5, true), "adapterUnavailable");
  // The mapping takes stage names that are in neither token table, such as this one, which the
  // classifier sets itself.
  EXPECT_EQ(map_core_failure("backendStart", std::nullopt, true), "adapterUnavailable");
  EXPECT_EQ(map_core_failure("readyParse", std::nullopt, false), "routingFailed");
}

// The line with both "panic" and "invalid" fixes the table order; "PANIC" alone shows that the
// later entry is still reached and that case is ignored.
TEST(StatusLines, ErrorPhrasesInTableOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"listen: ADDRESS ALREADY IN USE", "addressInUse"},
      {"open: permission denied", "permissionDenied"},
      {"Operation not permitted", "permissionDenied"},
      {"dial: network is unreachable", "networkUnavailable"},
      {"no route to host", "networkUnavailable"},
      {"panic: invalid memory address", "invalidConfiguration"},
      {"cannot decode frame", "invalidConfiguration"},
      {"i/o timed out", "timeout"},
      {"handshake timeout", "timeout"},
      {"PANIC", "enginePanic"},
      {"something else", "engineError"},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(core_error_code(line), code) << line;
}

TEST(LineWords, SplitsAndParses) {
  // The literals are broken up because a hex escape takes in every hex digit that follows, so the
  // letters "c" and "d" would become part of it. The bytes C2 85 are U+0085, a white space
  // character outside ASCII.
  EXPECT_EQ(split_white_space("  a\tb\x0B"
                              "c \xC2\x85"
                              "d "),
            (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_white_space(" \n").empty());
  EXPECT_EQ(parse_signed32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  // Zero parses here, so its refusal in a failure line is that line's own rule and not the
  // parser's.
  EXPECT_EQ(parse_signed32("+0"), 0);
  EXPECT_FALSE(parse_signed32("-2147483649"));
  EXPECT_FALSE(parse_signed32("+"));
  EXPECT_FALSE(parse_signed32(""));
  // The whole text must be the number; trailing blanks are not skipped.
  EXPECT_FALSE(parse_signed32("1 "));
  // The largest 64-bit value passes and one more is refused instead of wrapping round.
  EXPECT_EQ(parse_signed64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(parse_signed64("9223372036854775808"));
  EXPECT_TRUE(valid_utf8("ready\n"));
  EXPECT_FALSE(valid_utf8("\xFF\n"));
  EXPECT_FALSE(valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace ovrim::connection
