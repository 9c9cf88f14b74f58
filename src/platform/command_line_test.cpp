#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::platform {
namespace {

using Elements = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Elements elements;
};

TEST(CommandLineTest, SplitsByTheCRuntimeRules) {
  const SplitCase cases[] = {
      {R"(tormane.exe --install)", {"tormane.exe", "--install"}},
      {"tormane.exe\t --install \t", {"tormane.exe", "--install"}},
      {R"("C:\Program Files\OvrimVPN\tormane.exe" --version)",
       {R"(C:\Program Files\OvrimVPN\tormane.exe)", "--version"}},
      // The program name keeps its backslashes, even before a quote, and ends at a blank.
      {R"("C:\dir\"x y)", {R"(C:\dir\x)", "y"}},
      {R"(C:\a" "b c)", {R"(C:\a b)", "c"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "")", {"p", ""}},
      {R"(p "" x)", {"p", "", "x"}},
      // Backslashes not followed by a quote are plain.
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},
      // 2n backslashes before a quote: n backslashes, and the quote toggles quoting.
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\\"b")", {"p", R"(a\\b)"}},
      // 2n+1 backslashes before a quote: n backslashes and a literal quote.
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      // Two quotes inside quotes: one quote, still quoted.
      {R"(p "a""b c")", {"p", R"(a"b c)"}},
      {R"(p """")", {"p", R"(")"}},
      // An unterminated quote runs to the end.
      {R"(p "a b)", {"p", "a b"}},
      {"", {}},
      {"p", {"p"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.elements) << c.line;
  }
}

TEST(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct QuoteCase {
    const char* argument;
    const char* quoted;
  };
  const QuoteCase cases[] = {
      {R"(C:\OvrimVPN\tormane.exe)", R"(C:\OvrimVPN\tormane.exe)"},
      {R"(C:\Program Files\OvrimVPN\tormane.exe)", R"("C:\Program Files\OvrimVPN\tormane.exe")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(a b\"c)", R"("a b\\\"c")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_command_argument(c.argument), c.quoted) << c.argument;
  }
}

TEST(CommandLineTest, AQuotedArgumentSplitsBackToItself) {
  const std::string arguments[] = {R"(C:\Program Files\x\)", R"(a "b" \\"c)", "tab\there", "",
                                   R"(\\server\share dir\)", R"(""")"};
  for (const auto& argument : arguments) {
    const auto elements = split_command_line("p " + quote_command_argument(argument));
    ASSERT_EQ(elements.size(), 2u) << argument;
    EXPECT_EQ(elements[1], argument);
  }
}

}  // namespace
}  // namespace ovrim::platform
