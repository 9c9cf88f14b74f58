/*
 * Runs the data folder, the encryption helper and the two marker files against real files on disk.
 * The tests plant files, folders or links under the names the host uses, call the code through
 * folder_, and then check both the reported outcome and what is left on disk. The cases on
 * permissions and links are compiled only outside Windows.
 */
#include "host/data_folder.hpp"

#include <gtest/gtest.h>

#include "host/marker_files.hpp"
#include "host/testing/data_folder_fixture.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;

class DataFolderPrimitivesTest : public testing::DataFolderTest {};

TEST_F(DataFolderPrimitivesTest, TheFolderIsCreatedOnceAndRemembered) {
  // Nothing is created until the first dir() call, so the folder must still be absent here.
  ASSERT_FALSE(fs::exists(dir()));
  auto path = folder_.dir();
  ASSERT_TRUE(path.ok()) << path.error().detail;
  EXPECT_EQ(*path, dir());
  EXPECT_TRUE(fs::is_directory(dir()));
#ifndef _WIN32
  // Masking with perms::all (0777) drops the set-id and sticky bits, so just the access bits are
  // compared with 0700.
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // Remembered: a later call does not look at the disk again.
  fs::remove(dir());
  // With the folder deleted, a call that resolved it afresh would create it again; the cached path
  // comes back and the disk stays as it is.
  EXPECT_EQ(folder_.dir().value(), dir());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DataFolderPrimitivesTest, AFileInThePlaceOfTheFolderRefusesEverything) {
  std::ofstream(dir()) << "planted";
  EXPECT_EQ(folder_.dir().code(), "permissionDenied");
  const auto read = folder_.read(kPreferencesFile, false);
  EXPECT_EQ(read.kind, ReadKind::kFailed);
  EXPECT_EQ(read.code, "permissionDenied");
  // A failed removal inside a usable folder would say storageUnavailable; permissionDenied shows
  // that the error of dir() is passed on unchanged.
  EXPECT_EQ(folder_.remove(kRestoreInternetFile).code(), "permissionDenied");
  EXPECT_EQ(folder_.replace(kPreferencesFile, bytes_of("{}")).code(), "permissionDenied");
}

#ifndef _WIN32
TEST_F(DataFolderPrimitivesTest, ALinkInThePlaceOfTheFolderIsRefused) {
  fs::create_directory(local_.path() / "elsewhere");
  fs::permissions(local_.path() / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(local_.path() / "elsewhere", dir());
  EXPECT_EQ(folder_.dir().code(), "permissionDenied");
  EXPECT_EQ(folder_.replace(kPreferencesFile, bytes_of("{}")).code(), "permissionDenied");
  // The error code alone would not prove that the refusal came before the write, so the link's
  // target is checked for a stray file.
  EXPECT_FALSE(fs::exists(local_.path() / "elsewhere" / kPreferencesFile));
}

// An existing folder that admits others is refused, not taken over or repaired: what it holds may
// already have been read or planted.
TEST_F(DataFolderPrimitivesTest, AnExistingFolderOpenToOthersIsRefused) {
  fs::create_directory(dir());
  // Mode 0755: full access for the owner, read and search for everyone else.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(folder_.dir().code(), "permissionDenied");
  // Not remembered: once it is private again it is accepted.
  fs::permissions(dir(), fs::perms::owner_all);
  EXPECT_TRUE(folder_.dir().ok());
}
#endif

TEST_F(DataFolderPrimitivesTest, ReadOutcomes) {
  write("exact", std::string(kMaxDataFileBytes, 'a'));
  write("over", std::string(kMaxDataFileBytes + 1, 'a'));
  write("empty", "");
  fs::create_directory(file("folder"));
  struct Case {
    const char* name;
    ReadKind kind;
    std::size_t size;
    const char* code;
  };
  // An empty file is content of size 0 and so differs from an absent one. One byte over the bound,
  // 262145, turns kBytes into kUnreadable with no bytes handed out. A code is expected for kFailed
  // alone.
  const Case cases[] = {
      {"exact", ReadKind::kBytes, kMaxDataFileBytes, ""},
      {"over", ReadKind::kUnreadable, 0, ""},
      {"empty", ReadKind::kBytes, 0, ""},
      {"absent", ReadKind::kMissing, 0, ""},
      {"folder", ReadKind::kFailed, 0, "permissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = folder_.read(c.name, false);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.bytes.size(), c.size);
    EXPECT_EQ(out.code, c.code);
  }
  // Decryption asked of bytes that are no protected blob: unreadable, not a failure.
  EXPECT_EQ(folder_.read("exact", true).kind, ReadKind::kUnreadable);
}

#ifndef _WIN32
TEST_F(DataFolderPrimitivesTest, LinksPlantedWhereFilesGoAreNeverFollowed) {
  const fs::path outside = local_.path() / "outside.json";
  std::ofstream(outside) << "true";
  write("placeholder", "");
  fs::create_symlink(outside, file(kRestoreInternetFile));
  fs::create_symlink(outside, file(kPreferencesFile));

  const auto read = folder_.read(kRestoreInternetFile, false);
  EXPECT_EQ(read.kind, ReadKind::kFailed);
  EXPECT_EQ(read.code, "permissionDenied");
  // load_restore_internet hands on the code of a failed read, so a link stays distinguishable from
  // a file with bad content, which gives storageUnavailable.
  EXPECT_EQ(load_restore_internet(folder_).code(), "permissionDenied");

  // Quarantine leaves a link where it is; a replacement puts a file in place of the link itself.
  folder_.quarantine(kPreferencesFile, kPreferencesRecoveryFile);
  EXPECT_TRUE(fs::is_symlink(file(kPreferencesFile)));
  EXPECT_FALSE(exists(kPreferencesRecoveryFile));
  ASSERT_TRUE(folder_.replace(kPreferencesFile, bytes_of("{}")).ok());
  EXPECT_FALSE(fs::is_symlink(file(kPreferencesFile)));
  // The local variable named read hides the fixture's helper in this test, hence the qualified
  // call.
  EXPECT_EQ(testing::DataFolderTest::read(kPreferencesFile), "{}");
  std::ifstream in(outside);
  // The file outside keeps its text, which shows that the replacement did not write through the
  // link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "true");
}
#endif

TEST_F(DataFolderPrimitivesTest, QuarantineReplacesAnOlderCopyButNeverAFolder) {
  write(kPreferencesFile, "new damage");
  write(kPreferencesRecoveryFile, "old damage");
  folder_.quarantine(kPreferencesFile, kPreferencesRecoveryFile);
  EXPECT_FALSE(exists(kPreferencesFile));
  EXPECT_EQ(read(kPreferencesRecoveryFile), "new damage");

  write(kCredentialsFile, "blob");
  // A folder under the recovery name blocks the move, and the source must then keep both its name
  // and its content.
  fs::create_directory(file(kCredentialsRecoveryFile));
  folder_.quarantine(kCredentialsFile, kCredentialsRecoveryFile);
  EXPECT_EQ(read(kCredentialsFile), "blob");
  EXPECT_TRUE(fs::is_directory(file(kCredentialsRecoveryFile)));
}

TEST_F(DataFolderPrimitivesTest, RemovalAndReplacement) {
  EXPECT_TRUE(folder_.remove(kStagedUpdateFile).ok()) << "an absent file counts as removed";
  write(kStagedUpdateFile, "x");
  EXPECT_TRUE(folder_.remove(kStagedUpdateFile).ok());
  EXPECT_FALSE(exists(kStagedUpdateFile));

  // A folder planted under the target's name: the replacement fails, the folder stays and no
  // temporary file is left behind.
  fs::create_directory(file(kPreferencesFile));
  std::ofstream(file(kPreferencesFile) / "inside") << "x";
  EXPECT_EQ(folder_.replace(kPreferencesFile, bytes_of("{}")).code(), "storageUnavailable");
  EXPECT_TRUE(fs::is_directory(file(kPreferencesFile)));
  const auto names = platform::list_folder_names(dir()).value();
  EXPECT_EQ(names.size(), 1u) << "only the planted folder remains";
}

TEST_F(DataFolderPrimitivesTest, ProtectionRefusesOversizedInput) {
  // One byte over the bound, so the length test refuses it before any encryption.
  const std::string big(kMaxDataFileBytes + 1, 'x');
  EXPECT_EQ(dpapi_transform(bytes_of(big), true).code(), "storageUnavailable");
  auto blob = dpapi_transform(bytes_of(std::string(kMaxDataFileBytes, 'x')), true);
  ASSERT_TRUE(blob.ok()) << "input of exactly the bound is protected";
  // Its blob is longer than the bound, so it is refused on the way back.
  EXPECT_EQ(dpapi_transform(*blob, false).code(), "storageUnavailable");
  // A short token stays below the bound in both forms, so it survives the whole round trip.
  auto small = dpapi_transform(bytes_of("token"), true);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(common::as_text(dpapi_transform(*small, false).value()), "token");
}

TEST_F(DataFolderPrimitivesTest, RestoreInternetFile) {
  struct Case {
    const char* text;
    std::optional<bool> value;
    bool ok;
  };
  // White space may surround the value, but a second value, an empty text or a leading byte-order
  // mark makes the document invalid. The number, the quoted word and the array are valid JSON and
  // fail only because they are not booleans. Both kinds end in the same code.
  const Case cases[] = {
      {" true\r\n", true, true}, {"false", false, true}, {"\ttrue ", true, true},
      {"true true", {}, false},  {"1", {}, false},       {"\"true\"", {}, false},
      {"", {}, false},           {"[true]", {}, false},  {"\xEF\xBB\xBFtrue", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(kRestoreInternetFile, c.text);
    const auto got = load_restore_internet(folder_);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
    } else {
      EXPECT_EQ(got.code(), "storageUnavailable");
    }
  }
  // Four letters and 262140 spaces make exactly 262144 bytes, the longest file that is still read.
  // The extra space added below makes 262145, which is refused for its size although the JSON
  // would be valid.
  std::string padded = "true" + std::string(kMaxDataFileBytes - 4, ' ');
  write(kRestoreInternetFile, padded);
  EXPECT_EQ(load_restore_internet(folder_).value(), std::optional<bool>(true));
  write(kRestoreInternetFile, padded + " ");
  EXPECT_EQ(load_restore_internet(folder_).code(), "storageUnavailable");
  fs::remove(file(kRestoreInternetFile));
  // A missing file is a success without a value, not an error.
  EXPECT_EQ(load_restore_internet(folder_).value(), std::nullopt);
}

TEST_F(DataFolderPrimitivesTest, StagedUpdateFile) {
  // The signature ends in a quote and a backslash, so the expected text also shows that both are
  // escaped in the file.
  save_staged_update(folder_, {"cGF5bG9hZA==", "c2ln\"\\"});
  EXPECT_EQ(read(kStagedUpdateFile), R"({"payload":"cGF5bG9hZA==","signature":"c2ln\"\\"})");
  // Too long for the file: nothing is written and the staged offer stays.
  save_staged_update(folder_, {std::string(kMaxDataFileBytes, 'A'), "x"});
  // The payload alone takes 262144 bytes, so the keys and braces push the form over the bound and
  // save_staged_update returns before it reaches replace.
  EXPECT_EQ(read(kStagedUpdateFile), R"({"payload":"cGF5bG9hZA==","signature":"c2ln\"\\"})");
}

}  // namespace
}  // namespace ovrim::host
