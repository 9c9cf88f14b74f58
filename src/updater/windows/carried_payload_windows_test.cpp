// The list of installed files that the built test bootstrapper carries as its resource is what the
// payload reader accepts, and its digests are those of the files its installer carries.
#include <windows.h>

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/testing/build_files.hpp"
#include "updater/installer_files.hpp"
#include "updater/pe_resource.hpp"
#include "updater/release_payload.hpp"

namespace ovrim::updater {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty and gets the digest of no bytes, so it shows up as a
// mismatch in the comparison below.
std::string digest_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Sha256Digest digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return lower_hex(digest);
}

TEST(CarriedPayload, TheBootstrapperCarriesTheListOfItsInstallersFiles) {
  const auto setup = platform::testing::find_in_build("installer/installer_test_setup.exe");
  const auto payload = platform::testing::find_in_build("installer/ovrim-test-package-payload");
  if (!setup || !payload) GTEST_SKIP() << "no installer in this build (makensis missing)";
  // Read as raw bytes within the size limit and kept unparsed, because the last check compares the
  // same bytes with the installed list.
  const auto list = read_pe_resource(*setup, kResourceTypeRcData, kReleasePayloadResourceId,
                                     kMaxReleasePayloadBytes);
  ASSERT_TRUE(list) << "resource 240";
  const auto parsed = parse_release_payload(*list);
  ASSERT_TRUE(parsed) << parsed.error().detail;
  // The fixed count keeps the loop from passing on an empty or shortened list.
  EXPECT_EQ(parsed->files.size(), 14u);
  for (const auto& [destination, digest] : parsed->files) {
    // Destinations are joined below the payload folder, with their slashes turned into the
    // platform's separator first.
    EXPECT_EQ(digest, digest_of(*payload / fs::path(destination).make_preferred())) << destination;
  }
  // Binary mode matters: text mode would turn CR LF into LF on Windows and hide or invent a
  // difference.
  std::ifstream installed(*payload / "release-payload.json", std::ios::binary);
  EXPECT_EQ(
      std::string(std::istreambuf_iterator<char>(installed), std::istreambuf_iterator<char>()),
      *list)
      << "the installed list is the carried one, byte for byte";
}

}  // namespace
}  // namespace ovrim::updater
