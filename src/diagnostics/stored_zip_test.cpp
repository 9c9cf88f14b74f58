/*
 * Checks the archive builder from two sides: exact bytes and field offsets for tiny inputs and,
 * outside Windows, what external programs read from a larger archive. The byte tests decode
 * little-endian fields with read16 and read32 at offsets counted from the start of the directory
 * or of the end record. The external test writes the archive and a Python script into a temporary
 * folder, runs them through a pipe and compares the printed text.
 */
#include "diagnostics/stored_zip.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::diagnostics::stored_zip_test {
namespace {

std::uint32_t read32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte; the cast to unsigned char keeps bytes from 0x80 up from
  // sign-extending into the result.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t read16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(StoredZipTest, Crc32MatchesKnownValues) {
  EXPECT_EQ(zip_crc32(""), 0u);
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(zip_crc32("6789", zip_crc32("12345")), 0xCBF43926u);
}

TEST(StoredZipTest, OneMemberHasExactHeaderBytes) {
  const std::vector<ExportEntry> entries = {{"a.txt", "hi"}};
  auto zip = build_stored_zip(entries);
  ASSERT_TRUE(zip);
  // The explicit lengths are required: these literals hold NUL bytes, at which a string built from
  // the bare literal would end.
  const std::string expected_local =
      std::string("PK\x03\x04\x0a\x00\x00\x00\x00\x00\x00\x00\x21\x00", 14) +
      std::string("\xac\x2a\x93\xd8", 4) +  // CRC-32 of "hi"
      std::string("\x02\x00\x00\x00\x02\x00\x00\x00\x05\x00\x00\x00", 12) + "a.txthi";
  ASSERT_GE(zip->size(), expected_local.size());
  EXPECT_EQ(zip->substr(0, expected_local.size()), expected_local);
  // The only member takes 30 + 5 + 2 bytes, so the directory starts at 37.
  const auto central = expected_local.size();
  EXPECT_EQ(read32(*zip, central), 0x02014b50u);
  EXPECT_EQ(read16(*zip, central + 4), 0x0314);  // made by Unix, 2.0
  EXPECT_EQ(read16(*zip, central + 8), 0);       // no flags: no data descriptor
  EXPECT_EQ(read16(*zip, central + 30), 0);      // no extra field
  EXPECT_EQ(read32(*zip, central + 38), 0x81800000u);
  // With no archive comment, the end record is exactly the last 22 bytes.
  const auto end = zip->size() - 22;
  EXPECT_EQ(read32(*zip, end), 0x06054b50u);
  EXPECT_EQ(read16(*zip, end + 10), 1);
  EXPECT_EQ(read32(*zip, end + 16), central);
  EXPECT_EQ(read16(*zip, end + 20), 0);  // no comment
}

TEST(StoredZipTest, EmptyArchiveIsOnlyTheEndRecord) {
  auto zip = build_stored_zip({});
  ASSERT_TRUE(zip);
  EXPECT_EQ(*zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(StoredZipTest, RefusesDuplicateAndEmptyNames) {
  // The repeated name is not adjacent, so comparing neighbours alone would miss it.
  const std::vector<ExportEntry> duplicate = {{"a.json", "1"}, {"b.json", "2"}, {"a.json", "3"}};
  auto refused = build_stored_zip(duplicate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.code(), "invalidMessage");
  const std::vector<ExportEntry> unnamed = {{"", "1"}};
  EXPECT_FALSE(build_stored_zip(unnamed));
}

#ifndef _WIN32
// Python's zipfile and Info-ZIP's unzip are the independent readers; the Windows test build runs
// under Wine, which has neither.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  // A non-zero status becomes part of the returned text, so a failed command also breaks an exact
  // comparison of its output.
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

std::string hex32(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

TEST(StoredZipTest, IndependentReadersAcceptTheArchive) {
  platform::testing::TempFolder folder;
  std::string binary;
  // 131 is odd, so 256 consecutive values of i give each byte value once, NUL and newline
  // included; 70000 bytes are also more than a 16-bit size could hold.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 131 % 256));
  const std::vector<ExportEntry> entries = {{"b.json", "{\n  \"x\": 1\n}"},
                                            {"a.jsonl", ""},
                                            {"summary.txt", "caf\xC3\xA9\n"},
                                            {"blob.bin", binary}};
  auto zip = build_stored_zip(entries);
  ASSERT_TRUE(zip);
  const auto path = folder.path() / "t.zip";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // reader opens it.
  std::ofstream(path, std::ios::binary) << *zip;

  const std::string script =
      "import sys, zipfile, stat\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.file_size, \"%08x\" % i.CRC, i.date_time,\n"
      "          oct(i.external_attr >> 16), i.create_system, len(i.extra), i.is_dir(),\n"
      "          i.flag_bits, len(z.read(i)))\n"
      "print(repr(z.comment))\n";
  const auto script_path = folder.path() / "read.py";
  std::ofstream(script_path) << script;
  const auto listing = run("python3 '" + script_path.string() + "' '" + path.string() + "' 2>&1");
  // Date, mode, host 3 (Unix), extra length, directory flag and flag bits, which are the same for
  // all four members.
  const std::string attributes = " (1980, 1, 1, 0, 0, 0) 0o100600 3 0 False 0 ";
  EXPECT_EQ(listing, "b.json 0 12 " + hex32(zip_crc32(entries[0].bytes)) + attributes + "12\n" +
                         "a.jsonl 0 0 00000000" + attributes + "0\n" + "summary.txt 0 6 " +
                         hex32(zip_crc32(entries[2].bytes)) + attributes + "6\n" +
                         "blob.bin 0 70000 " + hex32(zip_crc32(binary)) + attributes +
                         "70000\nb''\n");

  const auto tested = run("unzip -tq '" + path.string() + "' 2>&1");
  // Looks for the phrase only, since the output also names the archive's path.
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
}
#endif

}  // namespace
}  // namespace ovrim::diagnostics::stored_zip_test
