/*
 * Checks the launcher's text functions on full-size UTF-16 buffers: decoding UTF-8, stopping at
 * the end of the buffer, building the tray app's command line and writing the failure report. The
 * functions are templates over the unit type, so the tests use char16_t. The edge cases count in
 * units, with 32,767 of text and a NUL as the most that fits.
 */
#include "launcher/launch_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::launcher {
namespace {

// The vector is declared first because the buffer takes its address during construction. A copy
// would still point at the original's units. The fill value is not NUL, so a terminator that was
// not written shows up.
struct Buffers {
  std::vector<char16_t> units = std::vector<char16_t>(kBufferUnits, u'\xAAAA');
  TextBuffer<char16_t> buffer{units.data(), 0};
  std::u16string text() const { return std::u16string(buffer.units, buffer.length); }
};

TEST(LaunchText, AppendDecodesUtf8IntoUtf16) {
  Buffers b;
  ASSERT_TRUE(append_utf8(b.buffer, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"));  // a é € 😀 z
  EXPECT_EQ(b.text(), u"a\u00E9\u20AC\U0001F600z");
  EXPECT_EQ(b.units[b.buffer.length], u'\0');
}

// Starting lengths are set by hand to reach the end quickly. The emoji needs two units: from
// 32,766 it would end at 32,768, past the limit, so neither half is stored and the length stays.
TEST(LaunchText, AppendStopsAtTheBufferEndAndKeepsTheNul) {
  const struct {
    std::size_t start;
    const char* text;
    bool complete;
    std::size_t length;
  } cases[] = {
      {kMaxTextUnits - 1, "x", true, kMaxTextUnits},                      // the last unit fits
      {kMaxTextUnits, "x", false, kMaxTextUnits},                         // one over
      {kMaxTextUnits - 3, "abcd", false, kMaxTextUnits},                  // stops part way
      {kMaxTextUnits - 1, "\xF0\x9F\x98\x80", false, kMaxTextUnits - 1},  // no half surrogate pair
  };
  for (const auto& c : cases) {
    Buffers b;
    b.buffer.length = c.start;
    EXPECT_EQ(append_utf8(b.buffer, c.text), c.complete) << c.start << " " << c.text;
    EXPECT_EQ(b.buffer.length, c.length) << c.text;
    EXPECT_EQ(b.units[b.buffer.length], u'\0');
    // The last unit becomes NUL only when the text reaches it; otherwise the fill value must be
    // untouched.
    EXPECT_EQ(b.units[kMaxTextUnits], b.buffer.length == kMaxTextUnits ? u'\0' : u'\xAAAA');
  }
}

// An unterminated quote runs to the end of the line, so the whole line counts as program name and
// the tail is empty.
TEST(LaunchText, TheCommandLineKeepsTheOwnTailVerbatim) {
  const std::u16string app = u"C:\\Program Files\\OvrimVPN\\quillet.exe";
  const struct {
    std::u16string own;
    std::u16string expected;
  } cases[] = {
      {u"\"C:\\Program Files\\OvrimVPN\\ardenix.exe\"", u"\"" + app + u"\""},
      {u"\"C:\\Program Files\\OvrimVPN\\ardenix.exe\" --background",
       u"\"" + app + u"\" --background"},
      {u"ardenix.exe \"com.ovrimvpn.desktop://x?a=b c\"",
       u"\"" + app + u"\" \"com.ovrimvpn.desktop://x?a=b c\""},
      // A program name with a quoted part in the middle ends at the first space outside quotes.
      {u"\"C:\\Program Files\"\\Ovrim\"VPN\\\"ardenix.exe --background",
       u"\"" + app + u"\" --background"},
      {u"ardenix.exe\t-x  y ", u"\"" + app + u"\"\t-x  y "},
      {u"ardenix.exe", u"\"" + app + u"\""},
      {u"\"unterminated quote --background", u"\"" + app + u"\""},
  };
  for (const auto& c : cases) {
    Buffers b;
    ASSERT_TRUE(build_command_line(b.buffer, app.c_str(), c.own.c_str()));
    EXPECT_EQ(b.text(), c.expected);
  }
}

TEST(LaunchText, ACommandLineThatDoesNotFitIsRefused) {
  const std::u16string app = u"C:\\a\\quillet.exe";  // 16 units, 18 with its quotes
  const std::u16string name(kBufferUnits, u'n');
  Buffers b;
  EXPECT_FALSE(build_command_line(b.buffer, app.c_str(), name.c_str()))
      << "program name of 32,768 units";
  // The tail is the space and 32,748 letters, 32,749 units; with the 18 of the quoted path that
  // makes exactly 32,767. One more letter is refused.
  const std::u16string fits = u"a " + std::u16string(kMaxTextUnits - 18 - 1, u't');
  EXPECT_TRUE(build_command_line(b.buffer, app.c_str(), fits.c_str()));
  EXPECT_EQ(b.buffer.length, kMaxTextUnits);
  const std::u16string over = fits + u"t";
  EXPECT_FALSE(build_command_line(b.buffer, app.c_str(), over.c_str()));
}

TEST(LaunchText, TheReportHasItsFourLinesAndEightDigits) {
  Buffers b;
  build_report_text(b.buffer, kStepCreateUi, report_code(2));
  EXPECT_EQ(b.text(),
            u"Ovrim VPN could not start. Please run the installer again.\r\n\r\nLaunch step: "
            u"create UI\r\n"
            u"Windows error: 0x00000002");
  build_report_text(b.buffer, kStepVerifyPolicy, report_code(5023));
  EXPECT_EQ(b.text().substr(b.text().find(u"Launch")),
            u"Launch step: verify policy\r\nWindows error: 0x0000139F");
  // A code of 0 is reported as 1359, which is 54F in hexadecimal, so a failed step does not look
  // like success.
  build_report_text(b.buffer, kStepWaitForUi, report_code(0));
  EXPECT_EQ(b.text().substr(b.text().size() - 8), u"0000054F");
  build_report_text(b.buffer, kStepUiExitStatus, 0xC0000005u);
  EXPECT_EQ(b.text().substr(b.text().size() - 8), u"C0000005");
}

}  // namespace
}  // namespace ovrim::launcher
