#include "connection/config/handshake_clock.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "connection/config/test_fixtures.hpp"

namespace ovrim::connection {
namespace {

TEST(HandshakeClockPath, NamedByTheDigestOfTheKeyTextAsReceived) {
  const std::filesystem::path folder = testing::golden_routing_folder();
  EXPECT_EQ(
      handshake_clock_path(folder, testing::kPrivateKey),
      folder / "handshake-clock-e330a0227c724ea6da312f7d208d0548cb24dcd58023a8604482f7a213091c2a");
  // Another text of the same key bytes names another file: the text is hashed, not the key.
  EXPECT_NE(handshake_clock_path(folder, "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q"),
            handshake_clock_path(folder, testing::kPrivateKey));
}

TEST(ReadHandshakeClock, OptionalPlusAndDigitsOnly) {
  testing::TempDir dir;
  const auto file = dir.path() / "handshake-clock-x";
  EXPECT_EQ(read_handshake_clock(file), 0u);  // missing
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"1700000000123456789", 1700000000123456789ull},
      {"+42", 42},
      {"0007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"42\n", 0},
      {" 42", 0},
      {"-42", 0},
      {"+", 0},
      {"++1", 0},
      {"", 0},
      {"4 2", 0},
      {"0x10", 0},
      // Leading zeros up to the 32 bytes the file may hold; one more and it is not read.
      {"00000000000000000000000000000042", 42},
      {"000000000000000000000000000000042", 0},
      {"\xEF\xBB\xBF"
       "42",
       0},
  };
  for (const auto& c : cases) {
    testing::write_text(file, c.text);
    EXPECT_EQ(read_handshake_clock(file), c.value) << c.text;
  }
  EXPECT_EQ(read_handshake_clock(dir.path()), 0u);  // a folder
}

#ifndef _WIN32
TEST(ReadHandshakeClock, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  const auto good = dir.path() / "good";
  testing::write_text(good, "42");
  ASSERT_EQ(read_handshake_clock(good), 42u);
  const auto link = dir.path() / "handshake-clock-link";
  std::filesystem::create_symlink(good, link);
  EXPECT_EQ(read_handshake_clock(link), 0u);
  // A FIFO would wait for a writer forever if it were opened for a blocking read.
  const auto fifo = dir.path() / "handshake-clock-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_handshake_clock(fifo), 0u);
}
#endif

}  // namespace
}  // namespace ovrim::connection
