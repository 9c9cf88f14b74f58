// The Linux stand-in of per-user protection: real authenticated encryption under a key of the
// user's own, so a blob does not open for anyone else or after any change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/known_folders.hpp"
#include "platform/linux/account_sid.hpp"
#include "platform/linux/testing/as_user.hpp"
#include "platform/testing/machine_root.hpp"
#include "platform/user_data_protection.hpp"

namespace ovrim::platform {
namespace user_data_protection_linux_test {
namespace {

namespace fs = std::filesystem;

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UserDataProtectionLinuxTest : public ::testing::Test {
 protected:
  // Repeats the folder layout used by the implementation, so the two must change together.
  fs::path key_file() const {
    return known_folder_path(KnownFolder::kRoamingAppData).value() / "Microsoft" / "Protect" /
           linux_impl::sid_text_for_uid(::getuid()) / "user.key";
  }
  testing::MachineRoot root_;
};

TEST_F(UserDataProtectionLinuxTest, EveryChangedByteFailsAuthentication) {
  auto blob = protect_for_current_user(bytes_of("refresh-token-value"), "OvrimVPN credentials");
  ASSERT_TRUE(blob.ok());
  // One bit is flipped at each position of the 73-byte blob, covering every field. Bytes 0 to 3
  // break the magic; in byte 4 the length 20 becomes 148, which calls for at least 182 bytes and
  // is refused as truncated. From byte 6 on the tag check has to notice.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    common::SecretBytes changed = *blob;
    changed[i] ^= 0x80;
    EXPECT_FALSE(unprotect_for_current_user(changed).ok()) << "byte " << i;
  }
}

TEST_F(UserDataProtectionLinuxTest, TheKeyIsAPrivateFileOfTheUser) {
  ASSERT_TRUE(protect_for_current_user(bytes_of("x"), "d").ok());
  struct stat st {};
  ASSERT_EQ(::lstat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The folder holding the key must be closed to others as well.
  ASSERT_EQ(::lstat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A key others can read is not trusted, nor is a link in its place.
  auto blob = protect_for_current_user(bytes_of("x"), "d");
  ASSERT_TRUE(blob.ok());
  // Mode 0644 leaves 044 under the 077 mask, so read_key refuses the file.
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  EXPECT_FALSE(unprotect_for_current_user(*blob).ok());
  // Opening again after the mode is restored shows that the mode alone caused the refusal.
  ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
  EXPECT_TRUE(unprotect_for_current_user(*blob).ok());
  // The link leads to the genuine key with the right mode and owner, so the refusal can only come
  // from the link itself.
  fs::rename(key_file(), key_file().parent_path() / "moved.key");
  fs::create_symlink(key_file().parent_path() / "moved.key", key_file());
  EXPECT_FALSE(unprotect_for_current_user(*blob).ok());
}

TEST_F(UserDataProtectionLinuxTest, TheSharedRoamingFolderMayBeOpenToOthers) {
  const fs::path roaming = known_folder_path(KnownFolder::kRoamingAppData).value();
  fs::create_directories(roaming / "Microsoft");
  // This mode, 0744, would fail the private check, which must not be applied to the shared levels.
  fs::permissions(roaming, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(protect_for_current_user(bytes_of("x"), "d").ok());
  // The folders of the key are not.
  fs::permissions(key_file().parent_path(), fs::perms::owner_all | fs::perms::others_read);
  // The key already exists by now, so this shows the folder checks run on each use and not only at
  // creation.
  EXPECT_FALSE(protect_for_current_user(bytes_of("x"), "d").ok());
}

TEST_F(UserDataProtectionLinuxTest, WithoutAKeyNothingOpensAndNoKeyIsMade) {
  auto blob = protect_for_current_user(bytes_of("x"), "d");
  ASSERT_TRUE(blob.ok());
  // Opening must report the missing key rather than make one, which could not open this blob
  // anyway.
  fs::remove(key_file());
  EXPECT_FALSE(unprotect_for_current_user(*blob).ok());
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(UserDataProtectionLinuxTest, ABlobOfOneUserDoesNotOpenForAnother) {
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr uid_t kAlice = 4101;
  constexpr uid_t kBob = 4102;
  testing::prepare_user_profile(root_.path(), kAlice);
  testing::prepare_user_profile(root_.path(), kBob);
  const fs::path blob_file = root_.path() / "blob";
  // The child running as another user has to create the blob file in this folder.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0777), 0);
  // The results tell the steps apart: 1 means sealing failed, 2 that the owner could not open the
  // blob again.
  const int sealed = testing::run_as_user(kAlice, [&] {
    auto blob = protect_for_current_user(bytes_of("alice's tokens"), "OvrimVPN credentials");
    if (!blob) return 1;
    std::ofstream(blob_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob->data()), static_cast<long>(blob->size()));
    return unprotect_for_current_user(*blob) ? 0 : 2;
  });
  ASSERT_EQ(sealed, 0);
  // Returns 3 if the user cannot seal, 10 if the blob is refused, 4 if it opens with the wrong
  // text and 0 on success.
  auto opened_as = [&](uid_t uid) {
    return testing::run_as_user(uid, [&] {
      std::ifstream in(blob_file, std::ios::binary);
      const std::string blob((std::istreambuf_iterator<char>(in)), {});
      // Bob gets a key of his own on first use, and it is not Alice's.
      if (!protect_for_current_user(bytes_of("bob"), "d")) return 3;
      auto plain = unprotect_for_current_user(bytes_of(blob));
      if (!plain) return 10;
      return common::as_text(*plain) == "alice's tokens" ? 0 : 4;
    });
  };
  EXPECT_EQ(opened_as(kAlice), 0);
  // Asking for exactly 10 proves that the second user's own sealing worked and only the foreign
  // blob was refused.
  EXPECT_EQ(opened_as(kBob), 10);
}

}  // namespace
}  // namespace user_data_protection_linux_test
}  // namespace ovrim::platform
