/*
 * Checks the bootstrapper's text functions against literal expectations, without opening a window
 * or touching the disk. The two parsing tests with tables run each row through one function and
 * stream the input into the failure message, so a failed row names itself. The other tests compare
 * single results at the edges of what is accepted. No test leaves state behind, so they can run in
 * any order.
 */
#include "bootstrap/setup_text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace ovrim::bootstrap {
namespace {

TEST(SetupText, TheArgumentStringIsWhatFollowsTheProgramName) {
  const struct {
    std::string_view command_line;
    std::optional<std::string> arguments;
  } cases[] = {
      {"\"C:\\Users\\u\\Downloads\\Ovrim Setup.exe\" /S /UPDATE /D=C:\\Program Files\\OvrimVPN",
       "/S /UPDATE /D=C:\\Program Files\\OvrimVPN"},
      {"solvane.exe   /S  ", "/S  "},
      {"  \u3000solvane.exe\u2003/P", "/P"},  // Unicode white space around the name
      {"\"C:\\a b\\solvane.exe\"/S", "/S"},
      {"solvane.exe", ""},
      {"\"C:\\a b\\solvane.exe /S", std::nullopt},  // a quote that never closes
      {"solvane.exe \xFF", std::nullopt},           // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argument_string_from_utf8(c.command_line), c.arguments) << c.command_line;
  }
}

TEST(SetupText, TheSystemCommandLineMustEndAndBeValidUtf16) {
  std::u16string line = u"solvane.exe /S";
  EXPECT_EQ(argument_string(line.c_str()), "/S");
  line[3] = 0xD800;  // an unpaired surrogate in the program name
  EXPECT_EQ(argument_string(line.c_str()), std::nullopt);
  // The limit from both sides: with the zero at index 32768 the scan stops at the limit and
  // refuses the line. With the zero moved to index 32767 the line is the longest accepted, and
  // since it is all program name its argument string is empty.
  std::u16string endless(kCommandLineUnits, u'a');
  endless.push_back(0);  // the terminator is one unit too far
  EXPECT_EQ(argument_string(endless.data()), std::nullopt);
  endless[kCommandLineUnits - 1] = 0;
  EXPECT_EQ(argument_string(endless.data()), "");
}

TEST(SetupText, SilentOnlyForAnExactWordBeforeAnOptionThatTakesTheRest) {
  const struct {
    std::string_view arguments;
    bool silent;
  } cases[] = {
      {"/S /UPDATE /D=C:\\Program Files\\OvrimVPN", true},
      {"/UPDATE /P", true},
      {"/s", false},
      {"/SILENT", false},
      {"/D=C:\\Program Files\\Ovrim /S", false},
      {"/ARGS /S", false},
      {"/P /ARGS --x", true},
      {"/ARG /S", true},  // too short to be /ARGS
      {"", false},
      {"\t/S", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_silent(c.arguments), c.silent) << c.arguments;
  }
}

TEST(SetupText, FolderNameAndAccessList) {
  // Only the end bytes are set, so the digits show that bytes are written first to last and that
  // 0x0A keeps its leading zero.
  std::array<std::uint8_t, 16> random{};
  random[0] = 0x0A;
  random[15] = 0xF0;
  EXPECT_EQ(setup_folder_name(random),
            "com.ovrimvpn.desktop-setup-0a0000000000000000000000000000f0");
  // The same user is passed both times; elevated, it must leave no entry.
  EXPECT_EQ(setup_folder_security(true, "S-1-5-21-1"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(setup_folder_security(false, "S-1-5-21-1"),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1)");
}

TEST(SetupText, RussianForTheRussianPrimaryLanguageOnly) {
  // The length counts bytes: two letters of two bytes, a space, and the first byte of the next
  // letter.
  EXPECT_EQ(setup_texts(0x0419).failure.substr(0, 6), "\xD0\x9D\xD0\xB5 \xD1");  // "Не у"
  EXPECT_EQ(setup_texts(0x0819).caption, "Ovrim VPN \u2014 Setup");
  EXPECT_EQ(setup_texts(0x0409).failure,
            "Setup could not finish. Please retry with the installer from the official website.");
  EXPECT_EQ(setup_texts(0x0422).confirmation.substr(0, 24),
            "Ovrim VPN will install t");  // Ukrainian
}

}  // namespace
}  // namespace ovrim::bootstrap
