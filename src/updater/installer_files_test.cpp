/*
 * Checks hashing and installer verification on real files in a temporary update root. A chunk
 * observer counts the reads, which shows not only that a check fails but also whether it failed
 * before or after hashing. On Windows the file holds no tests.
 */
#include "updater/installer_files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
// Linux only: Wine keeps its own file security, under which no test file passes the protected
// check these functions start with.

class InstallerFiles : public ::testing::Test {
 protected:
  testing::UpdateRoot root_;
  std::filesystem::path installer_ = root_.update() / "installer.exe";
  // 262144 * 2 + 5 bytes: three chunks.
  std::string bytes_ = std::string(2 * kHashChunkBytes + 5, 'z');
  std::string digest_ = std::string(64, 'a');  // the short-file case never gets to it

  // The digest is not computed from bytes_, so tests that need a match set their own.
  Manifest manifest() const {
    Manifest m;
    m.size = bytes_.size();
    m.sha256 = digest_;
    return m;
  }
};

TEST_F(InstallerFiles, DigestInChunksMatchesAnIndependentOne) {
  testing::UpdateRoot::write(installer_, bytes_);
  std::vector<std::size_t> chunks;
  const auto digest = file_sha256(installer_, [&](std::size_t n) { chunks.push_back(n); });
  ASSERT_TRUE(digest.ok()) << digest.error().detail;
  // The observer sees the length actually read, so the last entry is 5 and not a full chunk.
  EXPECT_EQ(chunks, (std::vector<std::size_t>{kHashChunkBytes, kHashChunkBytes, 5}));
  // SHA-256 of "abc" (FIPS 180-2) checks the digest and its hexadecimal form.
  testing::UpdateRoot::write(installer_, "abc");
  EXPECT_EQ(lower_hex(*file_sha256(installer_)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(InstallerFiles, VerifyInstallerAcceptsTheNamedFile) {
  testing::UpdateRoot::write(installer_, bytes_);
  Manifest m = manifest();
  // The expected value comes from file_sha256 itself, so this tests the comparison; the known
  // digest of "abc" above tests the hash.
  m.sha256 = lower_hex(*file_sha256(installer_));
  EXPECT_TRUE(verify_installer(m).ok());
}

TEST_F(InstallerFiles, ShortInstallerFailsBeforeHashing) {
  // One byte short: 524292 bytes against the 524293 in the manifest.
  testing::UpdateRoot::write(installer_, bytes_.substr(1));
  std::size_t reads = 0;
  EXPECT_EQ(verify_installer(manifest(), [&](std::size_t) { ++reads; }).code(), "updateInvalid");
  EXPECT_EQ(reads, 0u);
}

TEST_F(InstallerFiles, OtherDigestFailsAfterHashing) {
  testing::UpdateRoot::write(installer_, bytes_);
  Manifest m = manifest();
  m.sha256 = std::string(64, '0');
  std::size_t reads = 0;
  EXPECT_EQ(verify_installer(m, [&](std::size_t) { ++reads; }).code(), "updateInvalid");
  // The size matches, so all three chunks are read before the digest is refused.
  EXPECT_EQ(reads, 3u);
  m.sha256 = lower_hex(*file_sha256(installer_));
  // The digest is now right except for its letter case, which alone must cause the refusal.
  for (auto& c : m.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verify_installer(m).code(), "updateInvalid") << "upper case never matches";
}

TEST_F(InstallerFiles, UnprotectedOrMissingFileIsPermissionDenied) {
  testing::UpdateRoot::write(installer_, bytes_);
  testing::UpdateRoot::expose(installer_);
  // The manifest's digest would not match either, so this also shows that protection is checked
  // first.
  EXPECT_EQ(verify_installer(manifest()).code(), "permissionDenied");
  EXPECT_EQ(file_sha256(installer_).code(), "permissionDenied");
  std::filesystem::remove(installer_);
  EXPECT_EQ(verify_installer(manifest()).code(), "permissionDenied");
}
#endif

}  // namespace
}  // namespace ovrim::updater
